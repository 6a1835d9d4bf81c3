// Plain lines for the system log (standard error, as the platform's
// system log shows them), outside the logging facility.
#pragma once

#include <string>

void NLSystemLog(const std::string& line);
