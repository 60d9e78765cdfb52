-- Counts, over all of wrk's threads, the responses that are not a 200 carrying exactly
-- one password of 32 letters and digits. Every other request is a POST with a body, as
-- a script may send it: those, too, must reach an instance that lives.
local threads = {}
local sent = 0

function request()
    sent = sent + 1
    if sent % 2 == 0 then
        return wrk.format("POST", nil, {["Content-Type"] = "application/x-www-form-urlencoded"}, "n=1")
    end
    return wrk.format("GET")
end

function setup(thread)
    table.insert(threads, thread)
end

function init()
    good, bad = 0, 0
end

function response(status, headers, body)
    if status == 200 and #body == 32 and body:match("^%w+$") then
        good = good + 1
    else
        bad = bad + 1
    end
end

function done(summary)
    local good, bad = 0, 0
    for _, thread in ipairs(threads) do
        good = good + thread:get("good")
        bad = bad + thread:get("bad")
    end
    local e = summary.errors
    io.write(string.format("passwords: %d good, %d bad; socket errors: %d\n", good, bad,
        e.connect + e.read + e.write + e.timeout))
end
