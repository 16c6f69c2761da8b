// The global allocation operators of the shared library, every form the compiler may call, all
// going to the memory tracker. Built only into the shared object: its version script keeps them
// local, so they serve the library's own code and its statically linked C++ runtime and
// Crypto++, and never the host.
#include <cstddef>
#include <new>

#include "MemoryTracker.h"

void* operator new(std::size_t size) {
    return TrackedNew(size, ALLOC_NEW);
}

void* operator new[](std::size_t size) {
    return TrackedNew(size, ALLOC_NEW_ARRAY);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return TrackedNewNothrow(size, ALLOC_NEW);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return TrackedNewNothrow(size, ALLOC_NEW_ARRAY);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
    return TrackedNew(size, ALLOC_NEW, static_cast<std::size_t>(alignment));
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
    return TrackedNew(size, ALLOC_NEW_ARRAY, static_cast<std::size_t>(alignment));
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return TrackedNewNothrow(size, ALLOC_NEW, static_cast<std::size_t>(alignment));
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return TrackedNewNothrow(size, ALLOC_NEW_ARRAY, static_cast<std::size_t>(alignment));
}

void operator delete(void* address) noexcept {
    TrackedDelete(address, ALLOC_DELETE);
}

void operator delete[](void* address) noexcept {
    TrackedDelete(address, ALLOC_DELETE_ARRAY);
}

void operator delete(void* address, std::size_t) noexcept {
    TrackedDelete(address, ALLOC_DELETE);
}

void operator delete[](void* address, std::size_t) noexcept {
    TrackedDelete(address, ALLOC_DELETE_ARRAY);
}

void operator delete(void* address, const std::nothrow_t&) noexcept {
    TrackedDelete(address, ALLOC_DELETE);
}

void operator delete[](void* address, const std::nothrow_t&) noexcept {
    TrackedDelete(address, ALLOC_DELETE_ARRAY);
}

void operator delete(void* address, std::align_val_t) noexcept {
    TrackedDelete(address, ALLOC_DELETE);
}

void operator delete[](void* address, std::align_val_t) noexcept {
    TrackedDelete(address, ALLOC_DELETE_ARRAY);
}

void operator delete(void* address, std::size_t, std::align_val_t) noexcept {
    TrackedDelete(address, ALLOC_DELETE);
}

void operator delete[](void* address, std::size_t, std::align_val_t) noexcept {
    TrackedDelete(address, ALLOC_DELETE_ARRAY);
}

void operator delete(void* address, std::align_val_t, const std::nothrow_t&) noexcept {
    TrackedDelete(address, ALLOC_DELETE);
}

void operator delete[](void* address, std::align_val_t, const std::nothrow_t&) noexcept {
    TrackedDelete(address, ALLOC_DELETE_ARRAY);
}
