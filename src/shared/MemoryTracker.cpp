#include "MemoryTracker.h"

#include <atomic>
#include <cstdarg>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "Platform.h"

// ---- allocation labels --------------------------------------------------------------------------

namespace {
const char kUnknownOwner[] = "??";
}  // namespace

// The calling thread's pending owner; constant-initialised, so it is valid before any global
// object of the library is built. Initial-exec puts it in the static TLS block: an access is
// one instruction instead of a call into the dynamic linker. Opened with dlopen, the library
// takes its small TLS block (under 64 bytes) from the reserve glibc keeps for this.
#if defined(__ELF__)
#define HALVARON_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define HALVARON_TLS_MODEL
#endif
static thread_local const char* g_pszOwnerFile HALVARON_TLS_MODEL = kUnknownOwner;
static thread_local unsigned g_nOwnerLine HALVARON_TLS_MODEL = 0;
static thread_local const char* g_pszOwnerFunction HALVARON_TLS_MODEL = kUnknownOwner;

void SetAllocationOwner(const char* file, unsigned line, const char* function) {
    g_pszOwnerFile = file ? file : kUnknownOwner;
    g_nOwnerLine = line;
    g_pszOwnerFunction = function ? function : kUnknownOwner;
}

AllocationOwner GetAllocationOwner() {
    return {g_pszOwnerFile, g_nOwnerLine, g_pszOwnerFunction};
}

void ResetAllocationOwner() {
    g_pszOwnerFile = kUnknownOwner;
    g_nOwnerLine = 0;
    g_pszOwnerFunction = kUnknownOwner;
}

// ---- state --------------------------------------------------------------------------------------

// All of it zero- or constant-initialised: usable by the very first allocation of the process
// and untouched by any destructor.
AllocationUnit* g_AllocationUnitHash[kHashChainCount] = {};
uint32_t g_nLiveUnitCount = 0;
uint32_t g_nAllocationNumber = 0;
AllocationUnit* g_pUnitPool = nullptr;
AllocationUnit** g_ppPoolBlocks = nullptr;
uint32_t g_nPoolBlockCount = 0;
bool g_bDeleteMemoryLog = true;
bool g_bStaticDestructionDone = false;

namespace {

// A spin lock needs neither construction nor destruction, so it guards the tables from the first
// allocation made while other globals are built to the last release at unload.
std::atomic_flag g_TrackerLock = ATOMIC_FLAG_INIT;

class CTrackerLock {
public:
    CTrackerLock() {
        while (g_TrackerLock.test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ~CTrackerLock() { g_TrackerLock.clear(std::memory_order_release); }
    CTrackerLock(const CTrackerLock&) = delete;
    CTrackerLock& operator=(const CTrackerLock&) = delete;
};

const char kMemoryLogName[] = "memory.log";
const char kLeakReportName[] = "memleaks.log";
constexpr unsigned kAddressDigits = 2 * sizeof(void*);

void BreakIfDebugged() {
    if (IsDebuggerPresent()) {
        HALVARON_DEBUG_BREAK();
    }
}

unsigned ChainOf(const void* reportedAddress) {
    return static_cast<unsigned>((reinterpret_cast<uintptr_t>(reportedAddress) >> 4) & 0xFFF);
}

// The text after the last '\', or else after the last '/'.
const char* StripDirectory(const char* file) {
    if (file == kUnknownOwner) {
        return file;
    }
    const char* slash = std::strrchr(file, '\\');
    if (!slash) {
        slash = std::strrchr(file, '/');
    }
    return slash ? slash + 1 : file;
}

void CopyOwnerText(char (&target)[256], const char* text) {
    if (text == kUnknownOwner) {  // every unlabelled allocation
        std::memcpy(target, kUnknownOwner, sizeof(kUnknownOwner));
        return;
    }
    size_t length = strnlen(text, sizeof(target) - 1);
    std::memcpy(target, text, length);
    target[length] = '\0';
}

// A fill word as bytes, repeated far enough that 64 bytes can be taken from any of its first
// four offsets.
struct FillPattern {
    unsigned char bytes[68];
};

constexpr FillPattern MakeFillPattern(uint32_t word) {
    FillPattern pattern{};
    for (unsigned i = 0; i < sizeof(pattern.bytes); ++i) {
        pattern.bytes[i] = static_cast<unsigned char>(word >> (8 * (i & 3)));
    }
    return pattern;
}

constexpr FillPattern kAllocatedFill = MakeFillPattern(kAllocatedFillWord);
constexpr FillPattern kReleasedFill = MakeFillPattern(kReleasedFillWord);

// Fills whole 64-byte steps of a large area and returns how many bytes it filled. Kept out of
// line, so that the fill of a small block needs no saved registers.
__attribute__((noinline)) uint32_t FillLargeArea(unsigned char* out, uint32_t size,
                                                 const FillPattern& pattern) {
    uint32_t i = 0;
    for (; i + 64 <= size && i < 256; i += 64) {
        std::memcpy(out + i, pattern.bytes, 64);
    }
    // Copy what is filled onto what follows, doubling each time.
    while (i + 64 <= size) {
        uint32_t step = i < size - i ? i : (size - i) & ~63u;
        std::memcpy(out + i, out, step);
        i += step;
    }
    return i;
}

// The word repeated little-endian from the first byte; a short tail takes its first bytes.
// A tail is written by one last store that overlaps what is filled, the pattern taken from the
// offset that matches its position.
void FillWords(void* start, uint32_t size, const FillPattern& pattern) {
    unsigned char* out = static_cast<unsigned char*>(start);
    const unsigned char* tail = pattern.bytes + (size & 3);
    if (size < 4) {
        for (uint32_t i = 0; i < size; ++i) {
            out[i] = pattern.bytes[i];
        }
    } else if (size < 8) {
        std::memcpy(out, pattern.bytes, 4);
        std::memcpy(out + size - 4, tail, 4);
    } else if (size < 16) {
        std::memcpy(out, pattern.bytes, 8);
        std::memcpy(out + size - 8, tail, 8);
    } else {
        uint32_t i = size >= 128 ? FillLargeArea(out, size, pattern) : 0;
        for (; i + 16 <= size; i += 16) {
            std::memcpy(out + i, pattern.bytes, 16);
        }
        if (i < size) {
            std::memcpy(out + size - 16, tail, 16);
        }
    }
}

const unsigned char kFrontGuard[kGuardSize] = {0x0D, 0xF0, 0xAD, 0xBA, 0x0D, 0xF0, 0xAD, 0xBA,
                                               0x0D, 0xF0, 0xAD, 0xBA, 0x0D, 0xF0, 0xAD, 0xBA};
const unsigned char kRearGuard[kGuardSize] = {0xDE, 0xC0, 0xAD, 0xDE, 0xDE, 0xC0, 0xAD, 0xDE,
                                              0xDE, 0xC0, 0xAD, 0xDE, 0xDE, 0xC0, 0xAD, 0xDE};

// The user area filled with `pattern`, both guards written.
void FillBlock(const AllocationUnit* unit, const FillPattern& pattern) {
    unsigned char* user = static_cast<unsigned char*>(unit->reportedAddress);
    std::memcpy(unit->actualAddress, kFrontGuard, kGuardSize);
    FillWords(user, unit->reportedSize, pattern);
    std::memcpy(user + unit->reportedSize, kRearGuard, kGuardSize);
}

bool GuardsIntact(const AllocationUnit* unit) {
    const unsigned char* rear =
        static_cast<const unsigned char*>(unit->reportedAddress) + unit->reportedSize;
    return std::memcmp(unit->actualAddress, kFrontGuard, kGuardSize) == 0 &&
           std::memcmp(rear, kRearGuard, kGuardSize) == 0;
}

// Every field back to zero; the owner texts become empty (what lies behind their end is never
// read), which spares clearing 512 bytes of text on every allocation and release.
void ClearUnit(AllocationUnit* unit) {
    unit->actualSize = 0;
    unit->reportedSize = 0;
    unit->actualAddress = nullptr;
    unit->reportedAddress = nullptr;
    unit->ownerFile[0] = '\0';
    unit->ownerFunction[0] = '\0';
    unit->ownerLine = 0;
    unit->allocationType = ALLOC_NEW;
    unit->allocationNumber = 0;
    unit->next = nullptr;
    unit->prev = nullptr;
    unit->systemBlock = nullptr;
}

uint32_t ReadWord(const void* at) {
    const unsigned char* bytes = static_cast<const unsigned char*>(at);
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// A new block of 256 zeroed records, chained in address order, becomes the free list.
bool GrowPool() {
    AllocationUnit* block =
        static_cast<AllocationUnit*>(std::calloc(kUnitsPerPoolBlock, sizeof(AllocationUnit)));
    if (!block) {
        return false;
    }
    for (unsigned i = 0; i + 1 < kUnitsPerPoolBlock; ++i) {
        block[i].next = &block[i + 1];
    }
    g_pUnitPool = block;
    // When the list cannot grow the block serves all the same; it is just never given back.
    void* grown = std::realloc(g_ppPoolBlocks, (g_nPoolBlockCount + 1) * sizeof(AllocationUnit*));
    if (grown) {
        g_ppPoolBlocks = static_cast<AllocationUnit**>(grown);
        g_ppPoolBlocks[g_nPoolBlockCount++] = block;
    }
    return true;
}

void ReturnToPool(AllocationUnit* unit) {
    ClearUnit(unit);
    unit->next = g_pUnitPool;
    g_pUnitPool = unit;
}

void ReleasePool() {
    for (uint32_t i = 0; i < g_nPoolBlockCount; ++i) {
        std::free(g_ppPoolBlocks[i]);
    }
    std::free(g_ppPoolBlocks);
    g_ppPoolBlocks = nullptr;
    g_nPoolBlockCount = 0;
    g_pUnitPool = nullptr;
}

void* FailAllocation(const char* text) {
    WriteMemoryLog("%s", text);
    BreakIfDebugged();
    ResetAllocationOwner();
    return nullptr;
}

// The C-library block for `unit`: plain malloc, or, for an alignment beyond malloc's, a larger
// block in which the caller's bytes start on that alignment.
bool ObtainBlock(AllocationUnit* unit, size_t alignment) {
    if (alignment <= alignof(std::max_align_t)) {
        unit->systemBlock = std::malloc(unit->actualSize);
        unit->actualAddress = unit->systemBlock;
    } else {
        if (unit->actualSize > SIZE_MAX - alignment) {
            return false;
        }
        unit->systemBlock = std::malloc(unit->actualSize + alignment);
        uintptr_t start = reinterpret_cast<uintptr_t>(unit->systemBlock) + kGuardSize;
        start = (start + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
        unit->actualAddress = reinterpret_cast<void*>(start - kGuardSize);
    }
    if (!unit->systemBlock) {
        unit->actualAddress = nullptr;
        return false;
    }
    unit->reportedAddress = static_cast<unsigned char*>(unit->actualAddress) + kGuardSize;
    return true;
}

void* TrackAllocationLocked(const char* file, unsigned line, const char* function,
                            AllocationType type, size_t size, size_t alignment) {
    ++g_nAllocationNumber;
    if (!g_pUnitPool && !GrowPool()) {
        return FailAllocation("Unable to allocate RAM for internal memory tracking data");
    }
    // Records in the pool are already zero but for `next`, which is set below.
    AllocationUnit* unit = g_pUnitPool;
    g_pUnitPool = unit->next;

    // Sizes are 32-bit: a request whose guarded size does not fit is out of memory.
    if (size > UINT32_MAX - 2 * kGuardSize) {
        ReturnToPool(unit);
        return FailAllocation("Request for allocation failed. Out of memory.");
    }
    unit->reportedSize = static_cast<uint32_t>(size);
    unit->actualSize = unit->reportedSize + 2 * kGuardSize;
    bool obtained = ObtainBlock(unit, alignment);
    unit->allocationType = type;
    unit->ownerLine = line;
    unit->allocationNumber = g_nAllocationNumber;
    CopyOwnerText(unit->ownerFile, file ? StripDirectory(file) : kUnknownOwner);
    CopyOwnerText(unit->ownerFunction, function ? function : kUnknownOwner);
    if (!obtained) {
        ReturnToPool(unit);
        return FailAllocation("Request for allocation failed. Out of memory.");
    }

    unsigned chain = ChainOf(unit->reportedAddress);
    unit->next = g_AllocationUnitHash[chain];
    unit->prev = nullptr;
    if (unit->next) {
        unit->next->prev = unit;
    }
    g_AllocationUnitHash[chain] = unit;
    ++g_nLiveUnitCount;

    FillBlock(unit, kAllocatedFill);
    ResetAllocationOwner();
    return unit->reportedAddress;
}

void* TrackedNewLoop(size_t size, AllocationType type, size_t alignment) {
    if (size == 0) {
        size = 1;
    }
    for (;;) {
        void* block = TrackAlignedAllocation(g_pszOwnerFile, g_nOwnerLine, g_pszOwnerFunction, type,
                                             size, alignment);
        if (block) {
            return block;
        }
        std::new_handler handler = std::get_new_handler();
        if (!handler) {
            throw std::bad_alloc();
        }
        handler();
    }
}

// "4,294,967,295" at most: 13 characters and the end.
void WriteWithCommas(uint32_t value, char* out) {
    char digits[11];
    int count = std::snprintf(digits, sizeof(digits), "%u", value);
    int k = 0;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && (count - i) % 3 == 0) {
            out[k++] = ',';
        }
        out[k++] = digits[i];
    }
    out[k] = '\0';
}

// The count of whole words at the start of the caller's bytes that still hold the hand-out
// pattern, in bytes. A last word reaching into the rear guard never counts.
uint32_t UnusedBytes(const AllocationUnit* unit) {
    const unsigned char* bytes = static_cast<const unsigned char*>(unit->reportedAddress);
    uint32_t unused = 0;
    for (uint32_t offset = 0; offset + 4 <= unit->reportedSize; offset += 4) {
        if (ReadWord(bytes + offset) == kAllocatedFillWord) {
            unused += 4;
        }
    }
    return unused;
}

}  // namespace

const char* AllocationTypeName(AllocationType type) {
    switch (type) {
        case ALLOC_NEW:
            return "new";
        case ALLOC_NEW_ARRAY:
            return "new[]";
        case ALLOC_DELETE:
            return "delete";
        case ALLOC_DELETE_ARRAY:
            return "delete[]";
    }
    return "??";
}

// ---- the tracker --------------------------------------------------------------------------------

void* TrackAllocation(const char* file, unsigned line, const char* function, AllocationType type,
                      size_t size) {
    return TrackAlignedAllocation(file, line, function, type, size, 0);
}

void* TrackAlignedAllocation(const char* file, unsigned line, const char* function,
                             AllocationType type, size_t size, size_t alignment) {
    CTrackerLock lock;
    return TrackAllocationLocked(file, line, function, type, size, alignment);
}

void TrackDeallocation(const char*, unsigned, const char*, AllocationType type, void* address) {
    CTrackerLock lock;
    AllocationUnit* unit = FindAllocationUnit(address);
    if (!unit) {
        WriteMemoryLog("Request to deallocate RAM that was never allocated");
        BreakIfDebugged();
        ResetAllocationOwner();
        return;
    }
    if (!ValidateAllocationUnit(unit)) {
        BreakIfDebugged();
    }
    // A mismatched release is still complete: the record holds the block's true start and size.
    bool matches = (type == ALLOC_DELETE && unit->allocationType == ALLOC_NEW) ||
                   (type == ALLOC_DELETE_ARRAY && unit->allocationType == ALLOC_NEW_ARRAY);
    if (!matches) {
        BreakIfDebugged();
    }

    FillBlock(unit, kReleasedFill);
    std::free(unit->systemBlock);

    if (unit->prev) {
        unit->prev->next = unit->next;
    } else {
        g_AllocationUnitHash[ChainOf(unit->reportedAddress)] = unit->next;
    }
    if (unit->next) {
        unit->next->prev = unit->prev;
    }
    --g_nLiveUnitCount;
    ReturnToPool(unit);
    ResetAllocationOwner();

    if (g_bStaticDestructionDone) {
        WriteLeakReport();
    }
}

AllocationUnit* FindAllocationUnit(const void* reportedAddress) {
    AllocationUnit* unit = g_AllocationUnitHash[ChainOf(reportedAddress)];
    while (unit && unit->reportedAddress != reportedAddress) {
        unit = unit->next;
    }
    return unit;
}

bool ValidateAllocationUnit(const AllocationUnit* unit) {
    const unsigned char* front = static_cast<const unsigned char*>(unit->actualAddress);
    const unsigned char* rear =
        static_cast<const unsigned char*>(unit->reportedAddress) + unit->reportedSize;
    if (GuardsIntact(unit)) {
        return true;
    }
    bool intact = true;
    for (unsigned i = 0; i < 4; ++i) {
        if (ReadWord(front + 4 * i) != kFrontGuardWord) {
            WriteMemoryLog("A memory allocation unit was corrupt because of an underrun:");
            DumpAllocationUnit(unit, "  ");
            intact = false;
        }
        if (ReadWord(rear + 4 * i) != kRearGuardWord) {
            WriteMemoryLog("A memory allocation unit was corrupt because of an overrun:");
            DumpAllocationUnit(unit, "  ");
            intact = false;
        }
    }
    return intact;
}

void WriteMemoryLog(const char* format, ...) {
    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);

    if (g_bDeleteMemoryLog) {
        std::remove(kMemoryLogName);
        g_bDeleteMemoryLog = false;
    }
    std::FILE* file = std::fopen(kMemoryLogName, "ab");
    if (!file) {
        return;
    }
    std::fprintf(file, "%s\r\n", line);
    std::fclose(file);
}

void DumpAllocationUnit(const AllocationUnit* unit, const char* indent) {
    // Addresses right-aligned after two blanks, as "%010p" shows them on a 32-bit build.
    const int width = static_cast<int>(kAddressDigits) + 2;
    WriteMemoryLog("%sAddress (reported): %*s", indent, width,
                   FormatAddress(unit->reportedAddress).text);
    WriteMemoryLog("%sAddress (actual)  : %*s", indent, width,
                   FormatAddress(unit->actualAddress).text);
    WriteMemoryLog("%sSize (reported)   : 0x%08X (%s)", indent, unit->reportedSize,
                   FormatMemorySize(unit->reportedSize).text);
    WriteMemoryLog("%sSize (actual)     : 0x%08X (%s)", indent, unit->actualSize,
                   FormatMemorySize(unit->actualSize).text);
    WriteMemoryLog("%sOwner             : %s(%u)::%s", indent, unit->ownerFile, unit->ownerLine,
                   unit->ownerFunction);
    WriteMemoryLog("%sAllocation type   : %s", indent, AllocationTypeName(unit->allocationType));
    WriteMemoryLog("%sAllocation number : %u", indent, unit->allocationNumber);
}

TrackerText FormatWithCommas(uint32_t value) {
    TrackerText out{};
    WriteWithCommas(value, out.text);
    return out;
}

namespace {

// "%7.2f" in the classic form, whatever locale the game set.
void WriteTwoDecimals(double value, char (&text)[24]) {
    char digits[24];
    const char* end =
        std::to_chars(digits, digits + sizeof(digits), value, std::chars_format::fixed, 2).ptr;
    std::snprintf(text, sizeof(text), "%7.*s", static_cast<int>(end - digits), digits);
}

}  // namespace

TrackerText FormatMemorySize(uint32_t size) {
    TrackerText out{};
    char commas[16];
    WriteWithCommas(size, commas);
    char units[24];
    if (size > 1048576) {
        WriteTwoDecimals(static_cast<double>(size) / 1048576.0, units);
        std::snprintf(out.text, sizeof(out.text), "%10s (%sM)", commas, units);
    } else if (size > 1024) {
        WriteTwoDecimals(static_cast<double>(size) / 1024.0, units);
        std::snprintf(out.text, sizeof(out.text), "%10s (%sK)", commas, units);
    } else {
        std::snprintf(out.text, sizeof(out.text), "%10s bytes     ", commas);
    }
    return out;
}

TrackerText FormatOwner(const char* file, unsigned line, const char* function) {
    TrackerText out{};
    std::snprintf(out.text, sizeof(out.text), "%s(%05u)::%s", StripDirectory(file ? file : "??"),
                  line, function ? function : "??");
    return out;
}

TrackerText FormatAddress(const void* address) {
    static const char kHex[] = "0123456789ABCDEF";
    uintptr_t value = reinterpret_cast<uintptr_t>(address);
    TrackerText out{};
    for (unsigned i = 0; i < kAddressDigits; ++i) {
        out.text[kAddressDigits - 1 - i] = kHex[value & 0xF];
        value >>= 4;
    }
    out.text[kAddressDigits] = '\0';
    return out;
}

void* TrackedNew(size_t size, AllocationType type, size_t alignment) {
    return TrackedNewLoop(size, type, alignment);
}

void* TrackedNewNothrow(size_t size, AllocationType type, size_t alignment) noexcept {
    try {
        return TrackedNewLoop(size, type, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void TrackedDelete(void* address, AllocationType type) noexcept {
    if (address) {
        TrackDeallocation(g_pszOwnerFile, g_nOwnerLine, g_pszOwnerFunction, type, address);
    }
}

// ---- start, exit and the leak report ------------------------------------------------------------

void Init_g_bDeleteMemoryLog() {
    CTrackerLock lock;
    if (g_bDeleteMemoryLog) {
        std::remove(kMemoryLogName);
        g_bDeleteMemoryLog = false;
    }
}

void MemoryTrackerAtExit() {
    CTrackerLock lock;
    g_bStaticDestructionDone = true;
    WriteLeakReport();
}

namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
// The address columns widened to the 16 digits of a 64-bit address.
const char kLeakTableHeader[] =
    "Alloc.   Addr               Size       Addr               Size                        "
    "BreakOn BreakOn              \r\n"
    "Number Reported           Reported    Actual             Actual     Unused    Method  "
    "Dealloc Realloc Allocated by \r\n"
    "------ ------------------ ---------- ------------------ ---------- ---------- -------- "
    "------- ------- --------------------------------------------------- \r\n";
#else
const char kLeakTableHeader[] =
    "Alloc.   Addr       Size       Addr       Size                        BreakOn BreakOn      "
    "        \r\n"
    "Number Reported   Reported    Actual     Actual     Unused    Method  Dealloc Realloc "
    "Allocated by \r\n"
    "------ ---------- ---------- ---------- ---------- ---------- -------- ------- ------- "
    "--------------------------------------------------- \r\n";
#endif

}  // namespace

void DumpAllAllocationUnits(std::FILE* file) {
    std::fputs(kLeakTableHeader, file);
    for (unsigned chain = 0; chain < kHashChainCount; ++chain) {
        for (const AllocationUnit* unit = g_AllocationUnitHash[chain]; unit; unit = unit->next) {
            std::fprintf(file, "%06u 0x%s 0x%08X 0x%s 0x%08X 0x%08X %-8s    %c       %c    %s\r\n",
                         unit->allocationNumber, FormatAddress(unit->reportedAddress).text,
                         unit->reportedSize, FormatAddress(unit->actualAddress).text,
                         unit->actualSize, UnusedBytes(unit),
                         AllocationTypeName(unit->allocationType), 'N', 'N',
                         FormatOwner(unit->ownerFile, unit->ownerLine, unit->ownerFunction).text);
        }
    }
}

void WriteLeakReport() {
    std::FILE* file = std::fopen(kLeakReportName, "wb");
    if (!file) {
        return;
    }
    char rule[133];
    rule[0] = ' ';
    std::memset(rule + 1, '-', 130);
    rule[131] = ' ';
    rule[132] = '\0';

    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (const std::tm* converted = std::localtime(&now)) {
        local = *converted;
    }
    std::fprintf(file, "%s\r\n", rule);
    std::fprintf(file,
                 "|                                          Memory leak report for:  "
                 "%02d/%02d/%04d %02d:%02d:%02d                                            |\r\n",
                 local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min,
                 local.tm_sec);
    std::fprintf(file, "%s\r\n", rule);
    std::fputs("\r\n\r\n", file);

    if (g_nLiveUnitCount == 0) {
        std::fputs("Congratulations! No memory leaks found!\r\n", file);
        ReleasePool();
    } else {
        std::fprintf(file, "%u memory leak%s found:\r\n", g_nLiveUnitCount,
                     g_nLiveUnitCount == 1 ? "" : "s");
    }
    std::fputs("\r\n", file);
    if (g_nLiveUnitCount != 0) {
        DumpAllAllocationUnits(file);
    }
    std::fclose(file);
}
