--[[ ZoSocket: the host's socket module, which is LuaSocket's `socket`
module itself: socket.bind(address, port) gives a listening TCP object with
getsockname, settimeout, accept, setoption, receive, send, shutdown and
close; socket.tcp(), socket.connect(), socket.gettime() and the rest as
LuaSocket documents them. ]]

return require("socket")
