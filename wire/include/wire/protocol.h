#ifndef TAVLO_PROTOCOL_H
#define TAVLO_PROTOCOL_H

// Numbers both libraries share on the wire.
namespace TVL {

// Control tags (stream 0 unless a handler says otherwise). 14, 15, 25 and 30
// to 32 are not used.
enum ProtocolTag {
    PROT_SUBTREE_INFO_REQ = 0,
    PROT_NEW_SUBTREE = 1,
    PROT_NEW_SUBTREE_RPT = 2,
    PROT_DEL_SUBTREE = 3,
    PROT_DEL_SUBTREE_ACK = 4,
    PROT_NEW_STREAM = 5,
    PROT_NEW_STREAM_BY_ASSIGNMENT = 6,
    PROT_DEL_STREAM = 7,
    PROT_CLOSE_STREAM = 8,
    PROT_NEW_FILTER = 9,
    PROT_SET_FILTERPARAMS_UPSTREAM_TRANS = 10,
    PROT_SET_FILTERPARAMS_UPSTREAM_SYNC = 11,
    PROT_SET_FILTERPARAMS_DOWNSTREAM = 12,
    PROT_EVENT = 13,
    PROT_KILL_SELF = 16,
    PROT_NEW_CHILD_FD_CONNECTION = 17,
    PROT_NEW_CHILD_DATA_CONNECTION = 18,
    PROT_FAILURE_REPORT = 19,
    PROT_RECOVERY_REPORT = 20,
    PROT_NEW_PARENT_REPORT = 21,
    PROT_TOPOLOGY_REPORT = 22,
    PROT_TOPOLOGY_REPORT_ACK = 23,
    PROT_PORT_UPDATE = 24,
    PROT_ENABLE_PERFDATA = 26,
    PROT_DISABLE_PERFDATA = 27,
    PROT_COLLECT_PERFDATA = 28,
    PROT_PRINT_PERFDATA = 29,
    PROT_ENABLE_FAILURE_RECOVERY = 33,
    PROT_DISABLE_FAILURE_RECOVERY = 34,
    PROT_TOPOLOGY_UPDATE = 35,
    PROT_SUBTREE_INITDONE_REPORT = 36
};

// A child's opening packet on a new data connection (tag 18): its host,
// port, rank, connection count, the failed parent it replaces (or
// UnknownRank), 't' for an internal node else 'f', its subtree text.
const char NewChildDataConnectionFormat[] = "%s %uhd %ud %uhd %ud %c %s";

// Streams that every tree has besides the control stream 0: the topology
// updates, and the answers to a port update at start-up.
enum ReservedStream {
    TOPOLOGY_UPDATE_STREAM = 1,
    PORT_UPDATE_STREAM = 2
};

// Kinds of topology update records.
enum UpdateKind {
    UPDATE_ADD_BACKEND = 0,
    UPDATE_REMOVE_NODE = 1,
    UPDATE_CHANGE_PARENT = 2,
    UPDATE_PORT = 3,
    UPDATE_ADD_INTERNAL = 4
};

}  // namespace TVL

#endif
