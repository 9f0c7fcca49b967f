// A counting allocator for the tick-rate measurement: every call of malloc and its relatives in
// the program goes through it, Qt's and the C++ library's included.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// While on, the allocations made on the calling thread are counted.
void countAllocationsOnThisThread(int on);
// Allocations counted on any thread while its counting was on.
unsigned long long countedAllocations(void);
// Every allocation of the program so far.
unsigned long long allAllocations(void);

#ifdef __cplusplus
}
#endif
