// What the start-up does for the REST interface besides setting the server
// and its handlers up (startup/Host.h).
#pragma once

#include <string>

#include "config/ConfigEngine.h"
#include "httpserver/ScriptHandler.h"

namespace qrl {

// With script_resource_authenticate "true", a script_resource_userid and no
// script_resource_password: makes a random password and stores it encrypted
// in the configuration file, so that a fresh installation has
// authentication without a built-in password. A console run prints it once
// on standard output; a service, whose output the system log keeps, writes
// it to "<configFile>.password" (mode 0600) and logs only that file's path.
// False when the password could not be stored.
bool generateRestPassword(ConfigEngine& config, const std::string& configFile, bool service);

// When exactly one configured script has a "template" entry, that script
// becomes the template of the /scripts handler's new-script page.
void handTemplateScript(ConfigEngine& config, ScriptHandler& handler);

}  // namespace qrl
