// What the start-up does for the REST interface besides the registry's own
// set-up.
#pragma once

#include "config/ConfigEngine.h"
#include "scripting/ScriptResource.h"

namespace qrl {

// With script_resource_authenticate "true", a script_resource_userid and no
// script_resource_password: makes a random password, stores it encrypted
// in the configuration file and prints it once on standard output, so that
// a fresh installation has authentication without a built-in password.
// False when the password could not be stored.
bool generateRestPassword(ConfigEngine& config);

// When exactly one configured script has a "template" entry, that script
// becomes the template of the /scripts handler's new-script page.
void handTemplateScript(ConfigEngine& config, ScriptResource& registry);

}  // namespace qrl
