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
    void* symbol(const char* name) const;

private:
    void* handle_;
};
