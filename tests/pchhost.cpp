// The host of the test programs' precompiled gtest header (tests/CMakeLists.txt); never run.
int main() {
    return 0;
}
