-- The client in processes of their own: one that trusts the fixture's
-- certificates through SSL_CERT_FILE, and one whose http_proxy is the
-- fixture's proxy. Each runs a suite of fixtures/ and must pass it.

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

case("https with the test certificates trusted", function()
  local bundle = fixture.dir .. "/bundle.pem"
  support.writeFile(bundle, support.readFile(fixture.cert) .. support.readFile(fixture.expiredCert))
  local ok, output = support.runSuiteWith(environment({ SSL_CERT_FILE = bundle }), "fixtures/https_cases.lua")
  check(ok, "https cases:\n" .. output)
end)

case("http through a proxy that wants credentials", function()
  local ok, output = support.runSuiteWith(environment({ http_proxy = "http://127.0.0.1:" .. fixture.proxy }),
    "fixtures/proxy_cases.lua")
  check(ok, "proxy cases:\n" .. output)
end)
