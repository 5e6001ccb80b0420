/*
 * Keeps an object's own copy of its path, freed with it; null stays null.
 */
#include "zeplo/sharedobject.h"

#include <cstdlib>
#include <cstring>

namespace Zeplo {

SharedObject::SharedObject(const char* p) : path(p != nullptr ? strdup(p) : nullptr) {}

SharedObject::~SharedObject() { std::free(path); }

const char* SharedObject::GetPath() const { return path; }

}  // namespace Zeplo
