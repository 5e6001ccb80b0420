/*
 * e2e_back on the lightweight library, in C: the same protocol (see
 * e2e_back.cpp). Tag 101 is answered with 1, tag 102 with the rank, tag 103
 * with the rank when that is even; tag 104 naming the rank kills the
 * process; tag 105 is answered with the rank and the topology copy ("%ud
 * %s"); tag 106 ("%d", a confirmation stream) is answered with the rank and
 * then confirmed with the rank on that stream; ranks in E2E_SILENT_RANKS
 * hold their answers to waves until tag 107; tag 100 ends the back-end once
 * the tree has been taken down.
 *
 *   e2e_back_lw [own arguments...] <parent host> <parent port> <parent rank> <host> <rank>
 *
 * With E2E_ARGV_DIR set it first writes its argument vector to a file of its
 * own there: the count, then each argument, every field ended by a NUL.
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tavlo_lw.h"

enum {
    TagExit = 100,
    TagOnes = 101,
    TagRanks = 102,
    TagEvenRanks = 103,
    TagDie = 104,
    TagTopology = 105,
    TagConfirmedWave = 106,
    TagRelease = 107,
    RecvSeconds = 30,
    MaxHeld = 256
};

struct Held {
    LwStream* stream;
    int tag;
    int answer;
};

struct Answers {
    LwNetwork* net;
    uint32_t rank;
    int silent;
    struct Held held[MaxHeld];
    int num_held;
};

static double now_Seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* 1 with a packet within the bound, 0 after a line saying why not. */
static int recv_Within(LwNetwork* net, int* tag, LwPacket* packet, LwStream** stream)
{
    double deadline = now_Seconds() + RecvSeconds;
    const struct timespec pause = {0, 1000000};
    for (;;) {
        int got = Network_recv_nonblock(net, tag, packet, stream);
        if (got == 1)
            return 1;
        if (got < 0) {
            printf("receive failed\n");
            return 0;
        }
        if (now_Seconds() >= deadline) {
            printf("no answer within %d s\n", RecvSeconds);
            return 0;
        }
        nanosleep(&pause, NULL);
    }
}

static int is_Silent(uint32_t rank)
{
    const char* listed = getenv("E2E_SILENT_RANKS");
    while (listed != NULL && *listed != '\0') {
        char* end = NULL;
        unsigned long value = strtoul(listed, &end, 10);
        if (end == listed)
            return 0;
        if (value == rank)
            return 1;
        listed = end;
    }
    return 0;
}

static int send_Answer(struct Answers* answers, LwStream* stream, int tag, int answer)
{
    if (Stream_send(stream, tag, "%d", answer) == 0 && Stream_flush(stream) == 0)
        return 1;
    printf("back-end %u: answer to tag %d not sent\n", answers->rank, tag);
    return 0;
}

static int answer_Wave(struct Answers* answers, LwStream* stream, int tag, int answer)
{
    if (!answers->silent)
        return send_Answer(answers, stream, tag, answer);
    if (answers->num_held == MaxHeld) {
        printf("back-end %u: too many answers held\n", answers->rank);
        return 0;
    }
    struct Held held = {stream, tag, answer};
    answers->held[answers->num_held++] = held;
    return 1;
}

static int release(struct Answers* answers)
{
    int held = answers->num_held;
    answers->num_held = 0;
    for (int i = 0; i < held; i++)
        if (!send_Answer(answers, answers->held[i].stream, answers->held[i].tag,
                         answers->held[i].answer))
            return 0;
    return 1;
}

static int confirm(struct Answers* answers, const LwPacket* packet)
{
    int id = 0;
    LwStream* confirmations = NULL;
    if (Packet_unpack(packet, "%d", &id) == 0 && id >= 0 && id <= 65535)
        confirmations = Network_get_Stream(answers->net, (uint16_t)id);
    if (confirmations != NULL &&
        Stream_send(confirmations, TagConfirmedWave, "%d", (int)answers->rank) == 0 &&
        Stream_flush(confirmations) == 0)
        return 1;
    printf("back-end %u: wave not confirmed\n", answers->rank);
    return 0;
}

/* The answer to one wave; 0 when the tag is none. */
static int answer_Of(int tag, uint32_t rank, int* answer)
{
    switch (tag) {
    case TagOnes:
        *answer = 1;
        return 1;
    case TagRanks:
    case TagConfirmedWave:
        *answer = (int)rank;
        return 1;
    case TagEvenRanks:
        *answer = (int)rank;
        return rank % 2 == 0;
    default:
        return 0;
    }
}

static int send_Topology(struct Answers* answers, LwStream* stream)
{
    char* text = NetworkTopology_get_TopologyString(Network_get_NetworkTopology(answers->net));
    int sent = text != NULL && Stream_send(stream, TagTopology, "%ud %s", answers->rank, text) == 0 &&
               Stream_flush(stream) == 0;
    free(text);
    if (!sent)
        printf("back-end %u: topology not sent\n", answers->rank);
    return sent;
}

static int handle(struct Answers* answers, int tag, const LwPacket* packet, LwStream* stream)
{
    int answer = 0;
    if (tag == TagRelease)
        return release(answers);
    if (tag == TagTopology)
        return send_Topology(answers, stream);
    if (answer_Of(tag, answers->rank, &answer) && !answer_Wave(answers, stream, tag, answer))
        return 0;
    return tag != TagConfirmedWave || confirm(answers, packet);
}

/* 0 after tag 100, 1 when something failed. */
static int serve_Waves(LwNetwork* net, LwPacket* packet)
{
    static struct Answers answers;
    answers.net = net;
    answers.rank = Network_get_LocalRank(net);
    answers.silent = is_Silent(answers.rank);
    for (;;) {
        int tag = 0;
        LwStream* stream = NULL;
        if (!recv_Within(net, &tag, packet, &stream))
            return 1;
        if (tag == TagExit)
            return 0;
        int victim = -1;
        if (tag == TagDie && Packet_unpack(packet, "%d", &victim) == 0 &&
            victim == (int)answers.rank)
            raise(SIGKILL);
        if (!handle(&answers, tag, packet, stream))
            return 1;
    }
}

static void dump_Arguments(int argc, char** argv)
{
    const char* dir = getenv("E2E_ARGV_DIR");
    if (dir == NULL)
        return;
    char path[4096];
    snprintf(path, sizeof path, "%s/argv.%d", dir, (int)getpid());
    FILE* out = fopen(path, "wb");
    if (out == NULL)
        return;
    fprintf(out, "%d%c", argc, '\0');
    for (int i = 0; i < argc; i++)
        fprintf(out, "%s%c", argv[i], '\0');
    fclose(out);
}

int main(int argc, char** argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    dump_Arguments(argc, argv);
    LwPacket* packet = malloc(sizeof(LwPacket));
    if (packet == NULL)
        return 1;
    LwNetwork* net = Network_CreateNetworkBE(argc, argv);
    if (net == NULL) {
        printf("e2e_back_lw: joining the tree failed\n");
        free(packet);
        return 1;
    }
    int status = serve_Waves(net, packet);
    free(packet);
    if (status == 0)
        Network_await_Shutdown(net);
    Network_destroy(net);
    return status;
}
