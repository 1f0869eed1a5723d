// Runs the benchmark's commands on the simulated box, round by round, and
// prints each run's wall time and peak resident set size. bench/benchmark.py
// builds it and starts it under veltrane_sim, whose box every child inherits.
//
// Usage: runner PLAN ROUNDS LOG
// PLAN holds one line "command NAME" for each command, followed by one line
// "run PATH ARG..." (fields separated by tabs) for each process of that
// command, run one after the other, and at most one line "copies N": each
// process is then started N times at once, and the next only once all N
// have ended. Every round runs each command once, in
// an order of its own; an unrecorded first round in plan order warms the
// page cache. The children's output goes to LOG. Standard output gets one
// line "NAME ROUND NANOSECONDS PEAK_KIB" a run; a command whose process
// fails ends the runner with status 1 and a line on standard error.
//
// A child is forked from this small process, not from the Python driver:
// the kernel counts the parent's pages it inherits into the child's peak.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct process {
    char** argv;
};

struct command {
    const char* name;
    struct process* processes;
    size_t count;
    long copies;  // started at once, for each process
};

static void* grown(void* items, size_t count, size_t size) {
    void* more = realloc(items, (count + 1) * size);
    if (!more) {
        perror("runner");
        exit(1);
    }
    return more;
}

static char* readPlan(const char* path) {
    FILE* file = fopen(path, "r");
    if (!file) {
        perror(path);
        exit(1);
    }
    char* text = NULL;
    size_t size = 0;
    FILE* memory = open_memstream(&text, &size);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) fwrite(buffer, 1, got, memory);
    fclose(memory);
    fclose(file);
    return text;
}

// Splits the plan in place; its lines and fields become the commands' strings.
static struct command* parsePlan(char* text, size_t* count) {
    struct command* commands = NULL;
    *count = 0;
    for (char* line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        char* rest = strchr(line, '\t');
        if (!rest) continue;
        *rest++ = '\0';
        if (strcmp(line, "command") == 0) {
            commands = grown(commands, *count, sizeof *commands);
            commands[(*count)++] = (struct command){rest, NULL, 0, 1};
        } else if (strcmp(line, "copies") == 0 && *count > 0) {
            commands[*count - 1].copies = strtol(rest, NULL, 10);
        } else if (strcmp(line, "run") == 0 && *count > 0) {
            struct command* c = &commands[*count - 1];
            char** argv = NULL;
            size_t args = 0;
            for (char* field; (field = strsep(&rest, "\t"));) {
                argv = grown(argv, args, sizeof *argv);
                argv[args++] = field;
            }
            argv = grown(argv, args, sizeof *argv);
            argv[args] = NULL;
            c->processes = grown(c->processes, c->count, sizeof *c->processes);
            c->processes[c->count++] = (struct process){argv};
        }
    }
    return commands;
}

static long long nanoseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Runs one command; its time from the first fork to the last child's end.
// A failed child is waited for with the others before the command fails.
static int runCommand(const struct command* c, int log, long long* elapsed, long* peakKib) {
    *peakKib = 0;
    int result = 0;
    const long long start = nanoseconds();
    for (size_t i = 0; i < c->count && result == 0; ++i) {
        char** argv = c->processes[i].argv;
        long started = 0;
        for (; started < c->copies; ++started) {
            const pid_t pid = fork();
            if (pid < 0) {
                result = -1;
                break;
            }
            if (pid == 0) {
                dup2(log, STDOUT_FILENO);
                dup2(log, STDERR_FILENO);
                execv(argv[0], argv);
                _exit(127);
            }
        }
        for (; started > 0; --started) {
            int status = 0;
            struct rusage usage;
            if (wait4(-1, &status, 0, &usage) < 0) return -1;
            if (usage.ru_maxrss > *peakKib) *peakKib = usage.ru_maxrss;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "runner: %s: %s ended with status %d\n", c->name, argv[0],
                        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                result = -1;
            }
        }
    }
    *elapsed = nanoseconds() - start;
    return result;
}

// A new order for every round: a command's time was seen to depend on the
// one run before it, so none keeps the same neighbour. The seed is fixed,
// so every run takes the same orders.
static void shuffle(size_t* order, size_t count, unsigned* seed) {
    for (size_t i = count; i > 1; --i) {
        const size_t j = (size_t)rand_r(seed) % i;
        const size_t kept = order[i - 1];
        order[i - 1] = order[j];
        order[j] = kept;
    }
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "Usage: runner PLAN ROUNDS LOG\n");
        return 2;
    }
    size_t count = 0;
    const struct command* commands = parsePlan(readPlan(argv[1]), &count);
    const long rounds = strtol(argv[2], NULL, 10);
    const int log = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0 || count == 0 || rounds < 1) {
        fprintf(stderr, "runner: needs a plan with commands, a number of rounds and a log file\n");
        return 2;
    }
    long long elapsed = 0;
    long peakKib = 0;
    for (size_t i = 0; i < count; ++i)
        if (runCommand(&commands[i], log, &elapsed, &peakKib) != 0) return 1;
    size_t* order = grown(NULL, count, sizeof *order);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    unsigned seed = 1;
    for (long round = 0; round < rounds; ++round) {
        shuffle(order, count, &seed);
        for (size_t k = 0; k < count; ++k) {
            const struct command* c = &commands[order[k]];
            if (runCommand(c, log, &elapsed, &peakKib) != 0) return 1;
            printf("%s\t%ld\t%lld\t%ld\n", c->name, round, elapsed, peakKib);
        }
    }
    return 0;
}
