// The pages of the REST interface: the index page (the admin page of
// AdminPage.h unless configured), the help page and the new-script page,
// which posts its form by script so that the CSRF token goes with it.
//
// loadPageTexts() starts from the built-in texts and replaces each page
// with the file named by the configuration item "index_page", "help_page"
// or "new_script_page" when that item is set; the file's lines are joined
// without their line ends. A file that cannot be read is logged and the
// built-in text stays.
#pragma once

#include <string>

#include "config/ConfigEngine.h"

namespace qrl {

struct PageTexts {
  std::string index;
  std::string help;
  std::string newScript;
};

PageTexts builtInPageTexts();
// Logs "NULL Configurator pointer" and keeps the built-in texts without `cfg`.
PageTexts loadPageTexts(ConfigEngine* cfg);

}  // namespace qrl
