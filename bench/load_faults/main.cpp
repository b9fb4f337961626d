// Load and fault scenarios against the real service and real containers. Loopback only, bounded
// in count and time; each scenario prints its figures and the run exits non-zero when one did
// not hold.
//
//   load_faults_bench [SCENARIO|all]     (the names below; no argument: all)
#include <sys/resource.h>

#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "load_faults/scenarios.hpp"

int main(int argc, char** argv) {
    using namespace tavrel::bench;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const std::vector<std::pair<std::string, std::function<bool()>>> scenarios = {
        {"submitters", Submitters},
        {"terminals", VanishingTerminals},
        {"slow", SlowClients},
        {"hostile", HostilePrograms},
        {"stop-no-fds", StopWithoutDescriptors},
        {"killed-warm", KilledWarmPool},
        {"compile-cpu", CompileCpu},
        {"terminal-memory", TerminalMemory},
        {"input-log", InputLog},
        {"connections", ConnectionBound},
        {"replies",
         [] {
             const bool underDefault = NonReadingGets("256");
             return NonReadingGets("32") && underDefault;
         }},
        {"retention", ResultRetention},
        {"gone-submitters", GoneSubmitters},
        {"longids", LongIds},
        {"dboutput", DatabaseOutput},
        {"resubmits", Resubmits},
        {"dbstall", DatabaseStall},
    };
    const std::string which = argc > 1 ? argv[1] : "all";
    bool ok = true;
    bool known = which == "all";
    for (const auto& [name, run] : scenarios) {
        if (which == name || which == "all") {
            known = true;
            ok = run() && ok;
        }
    }
    if (!known) {
        std::cerr << "unknown scenario: " << which << "; one of:";
        for (const auto& [name, run] : scenarios) {
            std::cerr << " " << name;
        }
        std::cerr << " all\n";
        return 2;
    }
    std::cout << (ok ? "all scenarios held" : "A SCENARIO FAILED") << "\n";
    return ok ? 0 : 1;
}
