/* The micro-benchmark's three figures measured with MPI, for comparison
 * with latencybench_front: rank 0 is the front-end, every other rank a
 * back-end. Its lines have the same shape as latencybench_front's.
 *
 *   MPI_REFERENCE_LAUNCH=<seconds since the epoch, just before mpirun>
 *   mpirun ... mpi_reference <roundtrip_iters> <thru_iters>
 *
 * Start-up: from the launch time to the end of the first barrier at rank 0.
 * Round trip: a broadcast of one int, then a sum reduction of one int to
 * rank 0 (the back-ends give 1). Throughput: a broadcast of the count, then
 * that many reductions back to back, timed at rank 0. */
#include <errno.h>
#include <limits.h>
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

static double time_of_day(void)
{
    struct timeval tv;
    while (gettimeofday(&tv, NULL) != 0) {
    }
    return (double)tv.tv_sec + (double)tv.tv_usec / 1000000.0;
}

static int read_count(const char* text, int* count)
{
    char* end = NULL;
    unsigned long long value;
    errno = 0;
    value = strtoull(text, &end, 10);
    if (errno == ERANGE || end == text || value > (unsigned long long)INT_MAX)
        return 0;
    *count = (int)value;
    return 1;
}

static double ratio(double numerator, double denominator)
{
    return denominator == 0 ? 0 : numerator / denominator;
}

/* Every rank but 0 gives 1; rank 0 gives 0 and gets the sum. */
static int reduce_once(int rank)
{
    int mine = rank == 0 ? 0 : 1, sum = 0;
    MPI_Reduce(&mine, &sum, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
    return sum;
}

static void run_roundtrips(int rank, int iterations, int n)
{
    double start = 0;
    int i;
    if (rank == 0) {
        printf("FE: roundtrip latency: ");
        fflush(stdout);
        start = time_of_day();
    }
    for (i = 0; i < iterations; ++i) {
        int ping = 1, sum;
        MPI_Bcast(&ping, 1, MPI_INT, 0, MPI_COMM_WORLD);
        sum = reduce_once(rank);
        if (rank == 0 && sum != n)
            fprintf(stderr, "FE: unexpected reduction value %d seen, expected %d\n", sum, n);
    }
    if (rank == 0) {
        double total = time_of_day() - start;
        printf("total(sec): %g, nIters: %d, avg(sec): %g\n", total, iterations,
               ratio(total, iterations));
        fflush(stdout);
    }
}

static void run_throughput(int rank, int iterations, int n)
{
    double start;
    int count = iterations, i;
    if (rank == 0) {
        printf("FE: starting reduction throughput experiment\n");
        fflush(stdout);
    }
    MPI_Bcast(&count, 1, MPI_INT, 0, MPI_COMM_WORLD);
    start = time_of_day();
    for (i = 0; i < count; ++i) {
        int sum = reduce_once(rank);
        if (rank == 0 && sum != n)
            fprintf(stderr, "FE: unexpected reduction value %d received, expected %d\n", sum, n);
    }
    if (rank == 0) {
        double elapsed = time_of_day() - start;
        printf("FE: reduction throughput: nIters: %d, latency(sec): %g, throughput(ops/sec): %g\n",
               count, elapsed, ratio(count, elapsed));
        fflush(stdout);
    }
}

int main(int argc, char** argv)
{
    int rank, size, roundtrips = 0, reductions = 0;
    const char* launch = getenv("MPI_REFERENCE_LAUNCH");
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (argc != 3 || !read_count(argv[1], &roundtrips) || !read_count(argv[2], &reductions)) {
        if (rank == 0)
            fprintf(stderr, "Usage: %s <roundtrip_iters> <thru_iters>\n", argv[0]);
        MPI_Finalize();
        return -1;
    }
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) {
        double started = time_of_day();
        printf("FE: net instantiation: \n");
        if (launch != NULL)
            printf(" latency(sec): %g\n", started - strtod(launch, NULL));
        printf("FE: broadcast communicator has %d backends\n", size - 1);
        fflush(stdout);
    }
    run_roundtrips(rank, roundtrips, size - 1);
    run_throughput(rank, reductions, size - 1);
    if (rank == 0) {
        printf("FE: deleting net\n");
        fflush(stdout);
    }
    MPI_Finalize();
    return 0;
}
