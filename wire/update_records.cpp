/*
 * Converts between a list of update records and parallel arrays, one array per field, where index
 * i in every array belongs to record i. Reading first checks the elements against the format
 * string and then appends records; writing allocates fresh C arrays that the caller receives. Both
 * directions depend on the same fixed order of fields.
 */
#include "wire/update_records.h"

#include <cstdlib>
#include <cstring>

#include "wire/datatype.h"
#include "zeplo/assert.h"

namespace TVL {

namespace {

// Whether the elements are the format's values, arrays of one length.
bool holds_UpdateArrays(const DataElement* elements, uint32_t num_elements)
{
    // Walks format and elements in step: too few elements fail inside the loop, too many at the
    // final comparison. The index check comes first, so elements[0] exists when its length is
    // read. An empty array may have a null pointer.
    FormatTokenizer tokens(UpdateRecordFormat);
    DataType type;
    uint32_t i = 0;
    for (; tokens.next_Type(type); i++) {
        if (i >= num_elements)
            return false;
        const DataElement& e = elements[i];
        if (e.type != type || e.length != elements[0].length || (e.length > 0 && e.val.ptr == nullptr))
            return false;
    }
    return i == num_elements;
}

template <typename T>
const T* array_Of(const DataElement& e)
{
    // Views the element's own storage without copying, so the element must outlive the pointer;
    // the type must have been checked beforehand.
    return reinterpret_cast<const T*>(e.val.ptr);
}

template <typename T>
T* new_Array(size_t count)
{
    // No records give a null array, which the copying loops never touch.
    if (count == 0)
        return nullptr;
    T* array = static_cast<T*>(malloc(count * sizeof(T)));
    ZEPLO_ASSERT(array != NULL);
    return array;
}

// One field of every record, in a fresh array.
template <typename T>
T* copy_Field(const std::vector<UpdateRecord>& records, T UpdateRecord::*field)
{
    T* array = new_Array<T>(records.size());
    for (size_t i = 0; i < records.size(); i++)
        array[i] = records[i].*field;
    return array;
}

}  // namespace

bool read_UpdateRecords(const DataElement* elements, uint32_t num_elements,
                        std::vector<UpdateRecord>& records)
{
    // The casts and the shared count below rely on this check.
    if (!holds_UpdateArrays(elements, num_elements))
        return false;
    const uint32_t count = elements[0].length;
    const int32_t* kinds = array_Of<int32_t>(elements[0]);
    const uint32_t* parents = array_Of<uint32_t>(elements[1]);
    const uint32_t* children = array_Of<uint32_t>(elements[2]);
    const char* const* hosts = array_Of<const char*>(elements[3]);
    const uint16_t* ports = array_Of<uint16_t>(elements[4]);
    // Every host is tested before the first append, so a false return leaves records as it was.
    for (uint32_t i = 0; i < count; i++) {
        if (hosts[i] == nullptr)
            return false;
    }
    records.reserve(records.size() + count);
    for (uint32_t i = 0; i < count; i++)
        records.push_back(UpdateRecord{kinds[i], parents[i], children[i], hosts[i], ports[i]});
    return true;
}

UpdateArrays new_UpdateArrays(const std::vector<UpdateRecord>& records)
{
    // Keeps the count within the limit before it is narrowed to 32 bits below.
    ZEPLO_ASSERT(records.size() <= MaxArrayCount);
    UpdateArrays arrays;
    arrays.kinds = copy_Field(records, &UpdateRecord::kind);
    arrays.parents = copy_Field(records, &UpdateRecord::parent);
    arrays.children = copy_Field(records, &UpdateRecord::child);
    arrays.ports = copy_Field(records, &UpdateRecord::port);
    // Hosts can't go through copy_Field: each string is duplicated so that it outlives its record.
    // Strings and arrays come from malloc, so they are released with free, the strings before the
    // array that holds them.
    arrays.hosts = new_Array<char*>(records.size());
    for (size_t i = 0; i < records.size(); i++) {
        arrays.hosts[i] = strdup(records[i].host.c_str());
        ZEPLO_ASSERT(arrays.hosts[i] != NULL);
    }
    arrays.count = static_cast<uint32_t>(records.size());
    return arrays;
}

}  // namespace TVL
