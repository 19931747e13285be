-- Shared set-up of the busted tests: the export script loaded into a mock cockpit.
local support = {}

local test_dir = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
support.sim_dir = test_dir .. "/.."
support.script = support.sim_dir .. "/Quillmark_CV_DCSW.lua"
package.path = support.sim_dir .. "/lib/?.lua;" .. package.path

support.mock_lib = require("dcs_mock")
support.scenario = require("scenario")
support.P = support.mock_lib.SIM_PROFILE

-- The sample aircraft: a Viper whose cockpit has the simulated layout.
support.MODEL = "F-16C_50"

-- A mock cockpit holding the sample aircraft, with the script loaded into it
-- (`globals` are set before the script runs). Returns mock, env, CV.
function support.sample(globals)
  local mock_lib, P = support.mock_lib, support.P
  local m = mock_lib.new()
  m:set_aircraft(support.MODEL, 42.123456, 41.654321, 3048, 0x1A2B3C)
  m:set_radio(P, 1, 251.000, "AM", true)
  m:set_radio(P, 2, 124.500, "AM", true)
  m:set_radio(P, 3, 30.000, "FM", false)
  m:select(P, 2)
  m:set_ptt(P, false)
  m:set_volumes(P, { 90, 70, 50, 100 })
  m.model_time = 12345.6
  local env, CV = m:load_script(support.script, m:environment(globals))
  CV.profiles[support.MODEL] = P
  return m, env, CV
end

-- Moves the mock clock on by `step` up to `seconds`, calling `each(t)` (t
-- from the start of the run) before every frame callback.
function support.run(m, env, seconds, step, each)
  local start = m.now
  local n = math.floor(seconds / step + 0.5)
  for i = 1, n do
    m.now = start + i * step
    if each then each(i * step) end
    env.LuaExportBeforeNextFrame()
    env.LuaExportAfterNextFrame()
  end
end

-- The datagrams sent under a keyword, oldest first.
function support.frames(m, keyword)
  local out = {}
  for _, s in ipairs(m.sent) do
    if s.data:sub(1, 9) == keyword then out[#out + 1] = s end
  end
  return out
end

function support.last(m, keyword)
  local f = support.frames(m, keyword)
  return f[#f] and f[#f].data
end

-- Smallest and largest time between two datagrams of the keyword.
function support.gaps(m, keyword)
  local f = support.frames(m, keyword)
  local min, max = math.huge, 0
  for i = 2, #f do
    local d = f[i].t - f[i - 1].t
    if d < min then min = d end
    if d > max then max = d end
  end
  return min, max, #f
end

return support
