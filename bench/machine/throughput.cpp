// How much work 8 threads of this machine do against 1: each thread runs the same compute-bound
// loop (no memory traffic), so on 8 free cores the 8-thread time equals the 1-thread time.
//   g++ -O2 -pthread bench/machine/throughput.cpp -o /tmp/throughput && /tmp/throughput
#include <thread>
#include <vector>
#include <chrono>
#include <cstdio>
#include <cmath>
double work(long n){ double s=0, x=1.0; for(long i=0;i<n;++i){ x = x*1.0000001 + 1e-9; s += 1.0/std::sqrt(x+i);} return s; }
int main(){ const long n=200000000; for(int t: {1,2,4,8}){ auto t0=std::chrono::steady_clock::now(); std::vector<std::thread> v; std::vector<double> r(t); for(int k=0;k<t;++k) v.emplace_back([&,k]{ r[k]=work(n);}); for(auto&th:v) th.join(); double s=std::chrono::duration<double>(std::chrono::steady_clock::now()-t0).count(); std::printf("threads %d: %.3f s (same work per thread) %g\n", t, s, r[0]); } }
