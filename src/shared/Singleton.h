// CSingleton: the process-wide instance pointer of an interface, set by the constructor of the
// first object of a derived class and never cleared.
#pragma once

template <typename T>
class CSingleton {
public:
    CSingleton() {
        if (!ms_pInstance) {
            ms_pInstance = static_cast<T*>(this);
        }
    }

    static T* ms_pInstance;
};

template <typename T>
T* CSingleton<T>::ms_pInstance = nullptr;
