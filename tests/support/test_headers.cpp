// The unit the test programs' precompiled header is made for (tests/CMakeLists.txt).
