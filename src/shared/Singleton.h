// CSingleton: the process-wide instance pointer of an interface, set by the constructor of the
// first object of a derived class and never cleared.
#pragma once

template <typename T>
class CSingleton {
public:
    // The derived object is still being built here, so its vptr is not yet T's: the sanitizer's
    // vptr check would reject the cast, although the pointer is only used once it is complete.
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((no_sanitize("vptr")))
#endif
    CSingleton() {
        if (!ms_pInstance) {
            ms_pInstance = static_cast<T*>(this);
        }
    }

    static T* ms_pInstance;
};

template <typename T>
T* CSingleton<T>::ms_pInstance = nullptr;
