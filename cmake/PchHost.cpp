// The host program of a folder's shared precompiled header: it exists only so
// that the header is compiled once, with the flags of a test program.
int main() { return 0; }
