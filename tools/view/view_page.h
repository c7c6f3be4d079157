// The view's page (tools/view/view_page.html, built into the programs).
#pragma once

#include <string>

namespace movo::view {

// The page as served at "/"; the HTML replay is the same page with the run's data
// put in place of the marker "<!--MOVO_REPLAY_DATA-->".
const std::string& viewPage();

}  // namespace movo::view
