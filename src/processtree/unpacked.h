#ifndef TAVLO_PROCESSTREE_UNPACKED_H
#define TAVLO_PROCESSTREE_UNPACKED_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace TVL {

// Owns what an unpack allocated for one string or array token, and frees it.
template <class T>
class Unpacked {
public:
    Unpacked() = default;
    ~Unpacked() { std::free(value); }
    Unpacked(const Unpacked&) = delete;
    Unpacked& operator=(const Unpacked&) = delete;

    // For the unpack to fill in.
    T** out() { return &value; }
    T* get() const { return value; }
    std::string text() const { return value != nullptr ? std::string(value) : std::string(); }

private:
    T* value = nullptr;
};

// Owns an unpacked string array (token "%as"): its strings and the array.
class UnpackedStrings {
public:
    UnpackedStrings() = default;
    ~UnpackedStrings()
    {
        for (uint32_t i = 0; values != nullptr && i < count; i++)
            std::free(values[i]);
        std::free(values);
    }
    UnpackedStrings(const UnpackedStrings&) = delete;
    UnpackedStrings& operator=(const UnpackedStrings&) = delete;

    char*** out() { return &values; }
    uint32_t* out_Count() { return &count; }
    char** get() const { return values; }
    uint32_t size() const { return values != nullptr ? count : 0; }
    std::vector<std::string> strings() const
    {
        std::vector<std::string> all;
        for (uint32_t i = 0; i < size(); i++)
            all.emplace_back(values[i] != nullptr ? values[i] : "");
        return all;
    }

private:
    char** values = nullptr;
    uint32_t count = 0;
};

}  // namespace TVL

#endif
