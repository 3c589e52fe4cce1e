-- The client in processes of their own: one that trusts the fixture's
-- certificates through SSL_CERT_FILE, one whose http_proxy is the fixture's
-- proxy, and one whose http_proxy and https_proxy are tinyproxy. Each runs
-- a suite of fixtures/ and must pass it.

local support = dofile("fixtures/http_support.lua")

local fixture = support.startFixture()

local function environment(extra)
  local env = {
    HTTP_FIXTURE_PLAIN = tostring(fixture.plain),
    HTTP_FIXTURE_TLS = tostring(fixture.tls),
    HTTP_FIXTURE_EXPIRED = tostring(fixture.expired),
    HTTP_FIXTURE_PROXY_USER = support.PROXY_CREDENTIALS.user,
    HTTP_FIXTURE_PROXY_PASSWORD = support.PROXY_CREDENTIALS.password,
  }
  for k, v in pairs(extra) do
    env[k] = v
  end
  return env
end

local bundle = fixture.dir .. "/bundle.pem"
support.writeFile(bundle, support.readFile(fixture.cert) .. support.readFile(fixture.expiredCert))

case("https with the test certificates trusted", function()
  local ok, output = support.runSuiteWith(environment({ SSL_CERT_FILE = bundle }), "fixtures/https_cases.lua")
  check(ok, "https cases:\n" .. output)
end)

case("http through a proxy that wants credentials", function()
  local ok, output = support.runSuiteWith(environment({ http_proxy = "http://127.0.0.1:" .. fixture.proxy }),
    "fixtures/proxy_cases.lua")
  check(ok, "proxy cases:\n" .. output)
end)

case("http and https through tinyproxy, which wants credentials", function()
  local user, password = "tunnel-user", "tunnel-pw"
  local proxy = "http://127.0.0.1:" .. support.startTinyproxy(user, password)
  local ok, output = support.runSuiteWith(environment({ http_proxy = proxy, https_proxy = proxy, SSL_CERT_FILE = bundle,
    TUNNEL_USER = user, TUNNEL_PASSWORD = password }), "fixtures/tunnel_cases.lua")
  check(ok, "tunnel cases:\n" .. output)
end)
