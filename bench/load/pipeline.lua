-- wrk script: sends DEPTH requests (first script argument, 16 by default) in one write per round.
local depth = 16

function init(args)
  depth = tonumber(args[1]) or depth
  local batch = {}
  for i = 1, depth do
    batch[i] = wrk.format("GET", "/")
  end
  pipelined = table.concat(batch)
end

function request()
  return pipelined
end
