-- Sample script: answers HTTP requests below /scripts/hello/ through a callback.
--   GET /scripts/hello/ping           -> ok
--   GET /scripts/hello/greet?name=Ann -> Hello, Ann!   (the greeting is the property `greeting`)
-- A callback gets the method, the path segments after the script's name, the request headers,
-- the query and the form variables, and returns a status code, response headers and the body.
function onRequest(method, segments, headers, query, form)
  local plain = { ["Content-Type"] = "text/plain" }
  if segments[1] == "ping" then
    return 200, plain, "ok"
  elseif segments[1] == "greet" then
    local name = query.name or form.name or "world"
    return 200, plain, string.format("%s, %s!\n", p_data.greeting or "Hello", name)
  end
  return 404, plain, "Try /scripts/" .. p_data.name .. "/ping or /scripts/" .. p_data.name .. "/greet?name=you\n"
end

cv_http.registerCallback("/", "onRequest")
while p_data.run do
  cv_utils.psleep(60000)
end
