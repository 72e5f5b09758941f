// The little of the C++ runtime that the stub needs, so that it links
// without libstdc++: the applier throws nothing and allocates nothing with
// new, but virtual destructors and pure virtual functions still name these.
// Linked into the release stub only; the tests use the full runtime.
#include <cstddef>
#include <cstdlib>

void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }

extern "C" void __cxa_pure_virtual() { std::abort(); }
