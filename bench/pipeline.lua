-- 16 requests for /api/password sent back to back on each connection.
init = function(args)
    local requests = {}
    for i = 1, 16 do
        requests[i] = wrk.format("GET", "/api/password")
    end
    batch = table.concat(requests)
end

request = function()
    return batch
end
