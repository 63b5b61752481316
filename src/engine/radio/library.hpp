#pragma once
// A library the radios load at run time (libusb, the SDRplay API); unloaded with its owner.

class Library {
public:
    // Takes a handle of platform::dlopen.
    explicit Library(void* handle) : handle_(handle) {}
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // The address of `name`, or null with "<name>: not found" pending in platform::dlerror.
    void* find(const char* name) const;
    // The address of `name`; throws "<name>: not found" when the library does not export it.
    void* symbol(const char* name) const;

private:
    void* handle_;
};
