-- LDoc configuration of the reference pages (paths are relative to this
-- folder; tools/docs runs it). The pages are made from the doc comments of
-- the modules themselves, and the engine page with its generated options table.
project = "net_client"
title = "net_client reference"
description = "The network toolkit's Lua modules, the host modules a toolkit user calls, and the engine's C interface."
file = {
  "../lua/XeHttp.lua", "../lua/ZoHttpClient.lua", "../lua/XeSocket.lua",
  "../lua/ZoHttpServer.lua", "../lua/ZoHttpService.lua", "../lua/RestAPI.lua",
  "../lua/ZoNetServiceBrowser.lua",
  "../host/lua/ZoEventLoop.lua", "../host/lua/ZoWorkerThreads.lua", "../host/lua/XeLogger.lua",
}
topics = { "../build/doc-src/engine.md" }
dir = "../build/doc"
format = "discount"
sort_modules = false
all = true
backtick_references = false
use_markdown_titles = true
no_space_before_args = true
