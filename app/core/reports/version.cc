/*
 * Derives the report version from the build version by dropping the first '+' and everything after
 * it; with no '+', find gives npos and substr keeps the whole text.
 */
#include "app/core/reports/reports.h"

namespace zivo::app {

namespace {

constexpr std::string_view kBuildVersion = ZIVO_VERSION;

}  // namespace

extern constexpr std::string_view kReportVersion = kBuildVersion.substr(0, kBuildVersion.find('+'));

}  // namespace zivo::app
