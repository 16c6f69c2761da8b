// A statistics answer line as the service sends it, for the benchmarks of the statistics list.
#pragma once

#include <string>

// `records` records; every fifth is an achievement-progress statistic.
inline std::string StatisticsAnswer(int records) {
    std::string line = "1 123456 2 \"";
    for (int i = 0; i < records; ++i) {
        line += std::to_string(i) + ",statistic_" + std::to_string(i) + "_prog,100," +
                std::to_string(i % 5) + "," + std::to_string(i % 97) + ".5;";
    }
    return line + "\"";
}
