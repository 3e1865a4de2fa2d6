// The edge server's module, as the table `ps_rap` (also stored as `cv_rap`
// and `cv_hvx`). Every call reaches the edge server named by the script's
// p_data (RapClient.h) with a client of its own.
//
// Form posts; arguments give the fields in this order, nil leaves a field
// out, booleans go as "true" / "false":
//   sendMessage(to, body [, from, subject, thread, type, xmllang])  POST /messages
//   sendFile(jid, filename [, content, encrypt, restart, dest, timeoutMs])
//                                                                   POST /files
//   setPresence(type [, status])                                    POST /presence
//     --> 0 on status 200, else the status and the response text
//   transferFile(fromUri, toUri [, filename, encrypt, restart, timeoutMs])
//     POST /files/transfer --> status, text. Both URIs are normalised as
//     cv_utils.uri_encode does; three arguments add encrypt = true, four
//     restart = true; the time-out defaults to 30 days (the client's
//     largest).
//   subscribeToFiles(host, port, path [, filter])   POST /files/subscriptions
//     --> the subscription id (the text) on 200, else nil
//   subscribeToPresence(host, port, path [, filter])
//     POST /presence/subscriptions --> 0 on 200 or the status, then the text
//   startTunnel(jid, tunnel [, host, port, num_connects, idle_timeout, read_buf_size])
//     POST /tunnels --> on 200 { host = "<host>", port = <port> or -1 },
//     else the status
// Without a usable host and port they answer status 0 and "Error allocating
// HTTP Client"; when no answer came, 500 and "Error attempting HTTP POST -
// timeout?".
//
//   unsubscribeFromFiles(id)     DELETE /files/subscriptions/<id>
//   unsubscribeFromPresence(id)  DELETE /presence/subscriptions/<id>
//     --> 0 on 200, else the status and the text. The id is escaped; an
//     empty one, or one that would leave its path segment ("/" or "?" in
//     it, "." or ".."), raises "Invalid subscriptionId".
//   getId()  GET /properties/agent/jid --> name, domain of "name@domain";
//     nil and the status for any other answer
//   get(path, headers, query), post(path, data, headers),
//   put(path, data, headers), delete(path, headers)
//     --> text, status, response headers, as cv_http's (HttpCalls.h)
// getId, get, post, put and delete raise "Error allocating HTTP Client"
// without a usable host and port. A rap_password that cannot be decrypted
// gives its reason instead, in the same place. Argument counts outside the
// forms above raise the errors of lua::validateParameterCount.
#pragma once

#include <lua.hpp>

namespace qrl {

void openRapModule(lua_State* L);

}  // namespace qrl
