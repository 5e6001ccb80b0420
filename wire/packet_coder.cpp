#include "wire/packet_coder.h"

#include "wire/wire_trace.h"

namespace TVL {

int pdr_packet_header(PDR* pdrs, PacketHeader* header)
{
    if (!pdr_uint16(pdrs, &header->stream_id)) {
        wire_trace(1, "pdr_uint16() failed\n");
        return 0;
    }
    if (!pdr_int32(pdrs, &header->tag)) {
        wire_trace(1, "pdr_int32() failed\n");
        return 0;
    }
    if (!pdr_uint32(pdrs, &header->src)) {
        wire_trace(1, "pdr_uint32() failed\n");
        return 0;
    }
    if (!pdr_wrapstring(pdrs, &header->fmt)) {
        wire_trace(1, "pdr_wrapstring() failed\n");
        return 0;
    }
    return 1;
}

namespace {

int code_array(PDR* pdrs, DataItem* item)
{
    DataType element = element_Type(item->type);
    if (element != DT_STRING)
        return pdr_numbers(pdrs, &item->val.ptr, &item->length, MaxArrayCount, memory_Size(element));
    return pdr_array(pdrs, &item->val.ptr, &item->length, MaxArrayCount, sizeof(char*),
                     pdr_proc<pdr_wrapstring>, 5);
}

}  // namespace

int pdr_data_item(PDR* pdrs, DataItem* item)
{
    switch (item->type) {
    case DT_CHAR:
    case DT_UCHAR:
        return pdr_uchar(pdrs, &item->val.uc);
    case DT_INT16:
    case DT_UINT16:
        return pdr_uint16(pdrs, &item->val.uhd);
    case DT_INT32:
    case DT_UINT32:
        return pdr_uint32(pdrs, &item->val.ud);
    case DT_INT64:
    case DT_UINT64:
        return pdr_uint64(pdrs, &item->val.uld);
    case DT_FLOAT:
        return pdr_float(pdrs, &item->val.f);
    case DT_DOUBLE:
        return pdr_double(pdrs, &item->val.lf);
    case DT_STRING: {
        if (pdrs->p_op == PDR_DECODE)
            item->val.ptr = nullptr;
        int ok = pdr_wrapstring(pdrs, &item->val.ptr);
        if (ok && pdrs->p_op == PDR_DECODE)
            wire_trace(3, "string (%p): \"%s\"\n", static_cast<void*>(item->val.ptr), item->val.ptr);
        return ok;
    }
    case DT_CHAR_ARRAY:
    case DT_UCHAR_ARRAY:
    case DT_STRING_ARRAY:
    case DT_INT16_ARRAY:
    case DT_UINT16_ARRAY:
    case DT_INT32_ARRAY:
    case DT_UINT32_ARRAY:
    case DT_INT64_ARRAY:
    case DT_UINT64_ARRAY:
    case DT_FLOAT_ARRAY:
    case DT_DOUBLE_ARRAY:
        if (pdrs->p_op == PDR_DECODE)
            item->val.ptr = nullptr;
        return code_array(pdrs, item);
    case DT_UNKNOWN:
        break;
    }
    return 0;
}

int pdr_decode_items(PDR* pdrs, const char* fmt, NewItem new_item, void* context)
{
    FormatTokenizer tokens(fmt);
    DataType type;
    for (int index = 0; tokens.next_Type(type); index++) {
        DataItem* item = new_item(context);
        if (item == nullptr)
            return 0;
        item->type = type;
        if (!pdr_data_item(pdrs, item)) {
            wire_trace(1, "pdr_xxx() failed for elem[%d] of type %d\n", index, type);
            return 0;
        }
    }
    return 1;
}

void free_DataItem(DataItem* item)
{
    PDR freeing;
    pdrmem_create(&freeing, nullptr, 0, PDR_FREE);
    pdr_data_item(&freeing, item);
}

}  // namespace TVL
