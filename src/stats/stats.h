// Statistics and reporting: the statistics file, time and loss statistics, the interval and
// final reports, console pacing and the pulse limit.
#pragma once

#include "stats/reports.h"
#include "stats/statisticsFile.h"
#include "stats/timeStats.h"
