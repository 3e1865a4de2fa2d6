// The built-in admin page and the script that the built-in pages send their
// requests with (BuiltInPages.h puts them together).
//
// The admin page is the index page unless "index_page" names another one:
// the scripts with their status, result or error and restart count, links
// to their source, properties, result and log, restart and remove buttons,
// a detail view of one script (with its log), and a form that adds a script. It asks the REST interface for
// JSON and needs nothing from outside the binary.
#pragma once

namespace qrl {

// The admin page; kRequestScriptMarker stands where kRequestScript goes.
extern const char* const kAdminPage;

// JavaScript: send(method, url, body, type) makes a request with fetch and
// returns its promise. Every request carries the CSRF token that the last
// answer issued (X-CSRF-Token); an answer 403 that carries a token is the
// server refusing a missing or stale one, and the request is sent once more
// with the token it carried. answerText(response) gives a promise of
// {ok, status, statusText, body}, an error page's body as its text.
extern const char* const kRequestScript;
extern const char* const kRequestScriptMarker;

}  // namespace qrl
