--[[ ZoVersion: the host program's name and version, as the Server header
and the About box show them: PRODUCT "zohost", VERSION "6.9.0". ]]

return {
  PRODUCT = "zohost",
  VERSION = "6.9.0",
}
