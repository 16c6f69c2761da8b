// Memory tracker: guarded, filled and recorded allocations of the library's own code, the
// allocation labels that name their owners, and the leak report written at unload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "FunctionText.h"

// ---- allocation labels --------------------------------------------------------------------------

// Names the source file, line and function of the calling thread's next tracked allocation or
// release. Null texts are taken as "??".
void SetAllocationOwner(const char* file, unsigned line, const char* function);
// Back to the unknown owner "??", 0, "??".
void ResetAllocationOwner();

// Labels the next new, new[], delete or delete[] with the place where this stands:
//     SET_ALLOCATION_OWNER();
//     CEvent* event = new CEvent(name);
#define SET_ALLOCATION_OWNER() SetAllocationOwner(__FILE__, __LINE__, HALVARON_FUNCTION)

// The calling thread's pending owner (kept in thread-local storage inside the tracker).
struct AllocationOwner {
    const char* file;
    unsigned line;
    const char* function;
};
AllocationOwner GetAllocationOwner();

// ---- records and state --------------------------------------------------------------------------

enum AllocationType { ALLOC_NEW, ALLOC_NEW_ARRAY, ALLOC_DELETE, ALLOC_DELETE_ARRAY };

// "new", "new[]", "delete" or "delete[]".
const char* AllocationTypeName(AllocationType type);

// Each block: a 16-byte front guard, the caller's bytes, a 16-byte rear guard.
constexpr uint32_t kGuardSize = 16;
constexpr uint32_t kFrontGuardWord = 0xBAADF00Du;
constexpr uint32_t kRearGuardWord = 0xDEADC0DEu;
constexpr uint32_t kAllocatedFillWord = 0xFEEDFACEu;
constexpr uint32_t kReleasedFillWord = 0xDEADBEEFu;
constexpr unsigned kHashChainCount = 4096;
constexpr unsigned kUnitsPerPoolBlock = 256;

struct AllocationUnit {
    uint32_t actualSize;    // reportedSize + 32: both guards and the caller's bytes
    uint32_t reportedSize;  // bytes asked for (0 counts as 1)
    void* actualAddress;    // the front guard
    void* reportedAddress;  // actualAddress + 16, handed to the caller
    char ownerFile[256];    // file name without its directory
    char ownerFunction[256];
    uint32_t ownerLine;
    AllocationType allocationType;
    uint32_t allocationNumber;
    AllocationUnit* next;  // hash chain; also links the free records of the pool
    AllocationUnit* prev;
    void* systemBlock;  // what the C library handed out; differs from actualAddress only for
                        // over-aligned blocks
};

// Plain data, in its initial state before any constructor of the library runs.
extern AllocationUnit* g_AllocationUnitHash[kHashChainCount];
extern uint32_t g_nLiveUnitCount;
extern uint32_t g_nAllocationNumber;
extern AllocationUnit* g_pUnitPool;
extern AllocationUnit** g_ppPoolBlocks;
extern uint32_t g_nPoolBlockCount;
extern bool g_bDeleteMemoryLog;
extern bool g_bStaticDestructionDone;

// ---- the tracker --------------------------------------------------------------------------------

// Guards, fills and records a block for the given owner; the pending owner is reset. Null when
// the block or the tracker's bookkeeping cannot be had (the reason goes to "memory.log").
void* TrackAllocation(const char* file, unsigned line, const char* function, AllocationType type,
                      size_t size);
// The same for a block whose caller's bytes start on a multiple of `alignment` (a power of two).
void* TrackAlignedAllocation(const char* file, unsigned line, const char* function,
                             AllocationType type, size_t size, size_t alignment);
// Checks and releases the block handed out at `address`; the pending owner is reset.
void TrackDeallocation(const char* file, unsigned line, const char* function, AllocationType type,
                       void* address);

// The record of the block handed out at `reportedAddress`, or null.
AllocationUnit* FindAllocationUnit(const void* reportedAddress);
// True when all eight guard words are intact; reports each damaged one.
bool ValidateAllocationUnit(const AllocationUnit* unit);
// Appends one formatted line and "\r\n" to "memory.log".
void WriteMemoryLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The record's seven description lines, each after `indent`.
void DumpAllocationUnit(const AllocationUnit* unit, const char* indent);

// Texts built in place: nothing done under the tracker's lock may allocate.
struct TrackerText {
    char text[640];
};
TrackerText FormatMemorySize(uint32_t size);
TrackerText FormatWithCommas(uint32_t value);
// "file(00042)::Class::Method", the file without its directory.
TrackerText FormatOwner(const char* file, unsigned line, const char* function);
// An address with all its hexadecimal digits, upper case (16 on a 64-bit build, 8 on 32-bit).
TrackerText FormatAddress(const void* address);

// What the global operators do: the pending owner, size 0 taken as 1, the new-handler loop.
// TrackedNew throws std::bad_alloc; TrackedNewNothrow returns null instead.
void* TrackedNew(size_t size, AllocationType type, size_t alignment = 0);
void* TrackedNewNothrow(size_t size, AllocationType type, size_t alignment = 0) noexcept;
// A null address does nothing and leaves the pending owner as it is.
void TrackedDelete(void* address, AllocationType type) noexcept;

// ---- start, exit and the leak report ------------------------------------------------------------

// Deletes a "memory.log" left by an earlier run, once per process.
void Init_g_bDeleteMemoryLog();
// From now on every release rewrites the leak report; writes it once now.
void MemoryTrackerAtExit();
// Writes "memleaks.log" anew; releases the record pool when no record is left. Called under
// the tracker's lock.
void WriteLeakReport();
// The table of the leak report: three header lines and one row per recorded block.
void DumpAllAllocationUnits(std::FILE* file);

// The start step as a global object: built third among the library's globals, so that it is
// destroyed after the managers and before the two log streams.
class CMemoryTrackerInit {
public:
    CMemoryTrackerInit() { Init_g_bDeleteMemoryLog(); }
    ~CMemoryTrackerInit() { MemoryTrackerAtExit(); }
    CMemoryTrackerInit(const CMemoryTrackerInit&) = delete;
    CMemoryTrackerInit& operator=(const CMemoryTrackerInit&) = delete;
};
