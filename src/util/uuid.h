#pragma once
#include <string>
namespace vt {
// A random (version 4) UUID in its canonical lower-case text form, from the OS CSPRNG.
std::string uuid_v4();
}
