-- Connections opened one after another: wrk sets up its threads in turn, each thread
-- connecting as soon as it starts, so a pause in each thread's init (the argument after
-- "--", in milliseconds) puts that much time between the threads' connects.
function init(args)
    os.execute(string.format("sleep %.3f", (tonumber(args[1]) or 20) / 1000))
end
