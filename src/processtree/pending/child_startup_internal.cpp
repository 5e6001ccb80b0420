// To add to src/processtree/child_startup.cpp (includes
// "processtree/internalnode.h"):

void Network::start_InternalNode(const char* parent_host, Port parent_port, Rank parent_rank,
                                 const char* host, Rank rank, int listening_socket,
                                 Port listening_port)
{
    std::string name = register_AppThread(*this, "COMM(", host, rank, CP_NODE);
    InternalNode* node = CreateInternalNode(this, name, rank, parent_host, parent_port,
                                            parent_rank, listening_socket, listening_port);
    // A port that could not be bound is recorded already.
    if (node != nullptr && node->has_Error())
        error(ERR_SYSTEM, rank, "Failed to initialize using CreateInternalNode()\n");
}
