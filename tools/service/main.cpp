// halvaron-service: runs the local service until interrupted (Ctrl+C).
#include "HalvaronService.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Set by the signal handler and by the console thread, and polled by main, which alone carries out
// the shutdown.
std::atomic<bool> g_stop{false};

// Only sets the flag, because stopping the service or printing isn't allowed inside a signal
// handler.
void OnSignal(int) {
    g_stop = true;
}

void Usage() {
    std::printf(
        "usage: halvaron-service [options]\n"
        "  --port N                 port on 127.0.0.1 (default 22052, 0 for any free port)\n"
        "  --players FILE           players and statistics (default: the built-in players.txt)\n"
        "  --key FILE               RSA private key (PEM) instead of the development key\n"
        "  --fresh-key              make a fresh 2048-bit key pair and print its public hex\n"
        "  --print-public-key       print the public key's hex at start\n"
        "  --state FILE             keep FILE up to date with every player's data\n"
        "  --listen-delay MS        accept connections only after MS milliseconds\n"
        "  --refuse-handshakes N    refuse the next N handshakes\n"
        "  --answer-delay MS        wait MS milliseconds before every answer\n"
        "  --split-answers N[:MS]   send the next N answers in two pieces MS ms apart (60)\n"
        "  --close-after-answers N  close the connection right after each of the next N answers\n"
        "  --unanswered T:S         never answer requests of type T and subtype S\n"
        "  --dump                   print every player's data when stopping\n"
        "  --console                read knob commands from standard input (type help)\n"
        "The development key is public: use it with the local service only.\n");
}

// Binary mode hands over line ends as they stand in the file. If the file can't be opened, text
// keeps its old value.
bool ReadFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

// Takes 0 to 1000000000, so the result fits an int; a number too large for strtol comes back as
// its maximum and fails the same test. Empty text and trailing characters ("12x") are refused, and
// value then stays unchanged.
bool ToInt(const char* text, int& value) {
    char* end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < 0 || parsed > 1000000000L)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

const char kConsoleHelp[] =
    "commands: refuse N | delay MS | split N [MS] | close N | unanswered T S [N] |\n"
    "          answered T S | pause MS | kick | dump | quit\n";

// One console command; false when the service is to stop.
bool RunCommand(halvaron_service::Service& service, const std::string& line) {
    std::istringstream in(line);
    std::string command;
    int a = 0, b = 0, c = -1;
    in >> command;
    if (command.empty())
        return true;
    if (command == "quit" || command == "exit")
        return false;
    // Each condition checks the name and reads the required numbers in one go. If a number is
    // missing or malformed, as in "refuse x", no later name matches either and the help text is
    // printed.
    if (command == "refuse" && in >> a) {
        service.RefuseNextHandshakes(a);
    } else if (command == "delay" && in >> a) {
        service.SetAnswerDelay(a);
    } else if (command == "split" && in >> a) {
        // The pause is optional: "split 3" means 3 answers with 60 ms. It is set again after a
        // failed read because reading a non-number stores 0.
        if (!(in >> b))
            b = 60;
        service.SplitNextAnswers(a, b);
    } else if (command == "close" && in >> a) {
        service.CloseAfterNextAnswers(a);
    } else if (command == "unanswered" && in >> a >> b) {
        // Restores -1 for the same reason: a 0 left by a failed read would be the count that
        // "answered" passes below.
        if (!(in >> c))
            c = -1;
        service.LeaveUnanswered(a, b, c);
    } else if (command == "answered" && in >> a >> b) {
        service.LeaveUnanswered(a, b, 0);
    } else if (command == "pause" && in >> a) {
        service.Pause(a);
    } else if (command == "kick") {
        service.CloseConnections();
    } else if (command == "dump") {
        std::printf("%s", service.DescribePlayers().c_str());
    } else {
        std::printf("%s", kConsoleHelp);
    }
    // Without this, output going to a pipe or file would sit in the buffer while the service runs
    // on.
    std::fflush(stdout);
    return true;
}

}  // namespace

// Reads the options, starts the service, applies the knobs and then waits for g_stop. Returns 2
// for a faulty command line, 1 when the players file can't be read or the start fails, and 0 after
// a normal stop or the help.
int main(int argc, char** argv) {
    halvaron_service::Options options;
    bool printKey = false;
    bool dump = false;
    bool console = false;
    int refuse = 0, delay = 0, split = 0, splitPause = 60, closeAfter = 0;
    std::vector<std::pair<int, int>> unanswered;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Null for the last argument. An option whose branch also tests next then falls through to
        // the final else, which is why that message says "incomplete".
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        int number = 0;
        // Reads the option's value and steps i past it. It ends the program itself, since a return
        // would only leave the lambda.
        auto needInt = [&](int& out) {
            if (!next || !ToInt(next, out)) {
                std::fprintf(stderr, "%s needs a number\n", arg.c_str());
                std::exit(2);
            }
            ++i;
        };
        if (arg == "--port") {
            needInt(number);
            // ToInt lets larger numbers through, and the cast below would wrap them: 65536 would
            // turn into 0, the value for any free port.
            if (number > 65535) {
                std::fprintf(stderr, "--port needs a port number\n");
                return 2;
            }
            options.port = static_cast<uint16_t>(number);
        } else if (arg == "--players" && next) {
            if (!ReadFile(next, options.playersText)) {
                std::fprintf(stderr, "cannot read %s\n", next);
                return 1;
            }
            // An empty file is passed on as a lone comment line, so playersText is never empty
            // once --players has been read.
            if (options.playersText.empty())
                options.playersText = "# empty\n";
            ++i;
        } else if (arg == "--key" && next) {
            // --key and --fresh-key set the same field, so the later one on the command line wins.
            options.key = halvaron_service::Options::Key::File;
            options.keyFile = next;
            ++i;
        } else if (arg == "--fresh-key") {
            options.key = halvaron_service::Options::Key::Fresh;
            printKey = true;
        } else if (arg == "--print-public-key") {
            printKey = true;
        } else if (arg == "--state" && next) {
            options.stateFile = next;
            ++i;
        } else if (arg == "--listen-delay") {
            needInt(options.listenDelayMs);
        } else if (arg == "--refuse-handshakes") {
            needInt(refuse);
        } else if (arg == "--answer-delay") {
            needInt(delay);
        } else if (arg == "--split-answers" && next) {
            // One number is enough: "3" leaves splitPause at 60, while "3:10" sets it to 10. Text
            // without a leading number gives 0 or EOF, both below 1.
            if (std::sscanf(next, "%d:%d", &split, &splitPause) < 1) {
                std::fprintf(stderr, "--split-answers needs N or N:MS\n");
                return 2;
            }
            ++i;
        } else if (arg == "--close-after-answers") {
            needInt(closeAfter);
        } else if (arg == "--unanswered" && next) {
            int type = 0, subtype = 0;
            // Both numbers are required here, so "5" alone is refused.
            if (std::sscanf(next, "%d:%d", &type, &subtype) != 2) {
                std::fprintf(stderr, "--unanswered needs TYPE:SUBTYPE\n");
                return 2;
            }
            unanswered.emplace_back(type, subtype);
            ++i;
        } else if (arg == "--dump") {
            dump = true;
        } else if (arg == "--console") {
            console = true;
        } else if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else {
            std::fprintf(stderr, "unknown or incomplete option %s\n", arg.c_str());
            Usage();
            return 2;
        }
    }

    halvaron_service::Service service(options);
    std::string error;
    // Knobs and public key are dealt with only after a successful start, so a failure prints
    // nothing but its error.
    if (!service.Start(&error)) {
        std::fprintf(stderr, "halvaron-service: %s\n", error.c_str());
        return 1;
    }
    if (options.key == halvaron_service::Options::Key::Development) {
        std::printf("[service] using the DEVELOPMENT key: for the local service only\n");
    }
    if (printKey)
        std::printf("Public key: %s\n", service.PublicKeyHex().c_str());
    if (refuse > 0)
        service.RefuseNextHandshakes(refuse);
    if (delay > 0)
        service.SetAnswerDelay(delay);
    if (split > 0)
        service.SplitNextAnswers(split, splitPause);
    if (closeAfter > 0)
        service.CloseAfterNextAnswers(closeAfter);
    for (const auto& kind : unanswered)
        service.LeaveUnanswered(kind.first, kind.second);
    // Lets a program reading through a pipe see the public key now, before main settles into its
    // wait.
    std::fflush(stdout);

    // Until these two calls, Ctrl+C has its default effect and ends the process without going
    // through Stop.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    if (console) {
        // Detached because getline can block without end: joining the thread after Ctrl+C would
        // hang until another line was typed.
        std::thread([&service] {
            std::printf("%s", kConsoleHelp);
            std::fflush(stdout);
            std::string line;
            while (!g_stop && std::getline(std::cin, line)) {
                if (!RunCommand(service, line))
                    break;
            }
            // Reached after "quit" and also at the end of standard input, so with --console a
            // closed input stops the service.
            g_stop = true;
        }).detach();
    }
    // A stop request is noticed after about 100 ms at most.
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service.Stop();
    // DescribePlayers is called after Stop, so it has to keep working on a stopped service.
    if (dump)
        std::printf("%s", service.DescribePlayers().c_str());
    return 0;
}
