-- cvsim: simulated cockpits for the Cirrovox plugin. Runs the export script
-- Quillmark_CV_DCSW.lua outside the simulator, its cockpit driven by a
-- scenario file, and sends its frames to the plugin of each station.
--
-- The shell wrapper `cvsim` starts one feeder process per station:
--   lua5.1 cvsim.lua --list SCENARIO [options]            prints the stations to run
--   lua5.1 cvsim.lua --feed NICKNAME SCENARIO [options]   runs one station
-- Options: --duration SECONDS, --speed FACTOR, --station NAME (repeatable),
-- --verbose, and for feeders --stop-file PATH (the feeder ends once it exists).

local here = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = here .. "/lib/?.lua;" .. package.path

local scenario_lib = require("scenario")
local dcs_mock = require("dcs_mock")

local USAGE = [[
usage: cvsim SCENARIO [--duration SECONDS] [--speed FACTOR] [--station NAME] [--verbose]
  Feeds the Cirrovox plugin of each station of SCENARIO (a Lua table file) with
  the frames of the export script, its cockpit following the scenario.
  --duration SECONDS  scenario seconds to run (default: the scenario's duration,
                      else until stopped)
  --speed FACTOR      scenario seconds per real second (default 1); frames keep
                      to the plugin's rate limits in real time whatever the speed
  --station NAME      run only this station (repeatable; default: all)
  --verbose           print one line per frame sent
  --help              print this help and exit
  --version           print the version and exit
  Ctrl-C or SIGTERM ends it; every station sends its last frames and stops.]]

local function die(text, code)
  io.stderr:write("cvsim: ", text, "\n")
  os.exit(code or 2)
end

local function parse(argv)
  local o = { speed = 1, stations = {}, verbose = false }
  local i = 1
  local function value(name)
    i = i + 1
    if argv[i] == nil then die(name .. " needs a value") end
    return argv[i]
  end
  while i <= #argv do
    local a = argv[i]
    if a == "--help" or a == "-h" then
      o.help = true
    elseif a == "--list" then
      o.mode = "list"
    elseif a == "--feed" then
      o.mode = "feed"; o.feed = value(a)
    elseif a == "--stop-file" then
      o.stop_file = value(a)
    elseif a == "--duration" then
      o.duration = tonumber(value(a))
      if not o.duration or o.duration <= 0 then die("--duration takes a positive number of seconds") end
    elseif a == "--speed" then
      o.speed = tonumber(value(a))
      if not o.speed or o.speed <= 0 then die("--speed takes a positive factor") end
    elseif a == "--station" then
      o.stations[#o.stations + 1] = value(a)
    elseif a == "--verbose" or a == "-v" then
      o.verbose = true
    elseif a:sub(1, 2) == "--" then
      die("unknown option " .. a .. " (try --help)")
    elseif o.scenario then
      die("one scenario only (got " .. o.scenario .. " and " .. a .. ")")
    else
      o.scenario = a
    end
    i = i + 1
  end
  return o
end

local function load_scenario(o)
  if not o.scenario then die("no scenario file given (try --help)") end
  local ok, scn = pcall(scenario_lib.load, o.scenario)
  if not ok then die(scn) end
  for _, name in ipairs(o.stations) do
    if not scenario_lib.find(scn, name) then die("no station \"" .. name .. "\" in " .. o.scenario) end
  end
  return scn
end

local function list(o)
  local scn = load_scenario(o)
  local wanted = {}
  for _, name in ipairs(o.stations) do wanted[name] = true end
  for _, st in ipairs(scn.stations) do
    if #o.stations == 0 or wanted[st.nickname] then print(st.nickname) end
  end
end

-- What a ground controller's desk sends instead of the cockpit frames: its
-- radios and activity under the desk's keywords, its place with SET_LLALT.
local GROUND_KEYWORDS = { SET_DCS3D = "SET_LLALT", SET_RADIO = "SET_RDATC", SET_ACTIV = "SET_ARATC" }

local function feed(o)
  local scn = load_scenario(o)
  local st = scenario_lib.find(scn, o.feed)
  if not st then die("no station \"" .. o.feed .. "\" in " .. o.scenario) end
  local real = require("socket")
  io.stdout:setvbuf("line")

  local duration = o.duration or scn.duration
  local t0 = real.gettime()
  local function scenario_time() return (real.gettime() - t0) * o.speed end

  local CV   -- the script's table, once loaded
  local sent = {}   -- datagrams sent, by keyword as they left
  local function observe(data, host, port)
    local out = data
    if st.ground then
      local kw = GROUND_KEYWORDS[data:sub(1, 9)]
      if kw then
        out = kw .. data:sub(10)
        if not CV.check_frame(out) then
          CV.stats.refused = CV.stats.refused + 1
          return false
        end
      end
    end
    local kw = out:sub(1, 9)
    sent[kw] = (sent[kw] or 0) + 1
    if o.verbose then
      io.stdout:write(string.format("%8.2f  %-12s %s:%d  %s\n", scenario_time(), st.nickname, host, port, out))
    end
    return out
  end

  local mock = dcs_mock.new({ socket = dcs_mock.spy_socket(real, observe) })
  local env = mock:environment({ CIRROVOX_PORT_OFFSET = st.offset or 0 })
  local script = here .. "/Quillmark_CV_DCSW.lua"
  local ok, err = pcall(function() _, CV = mock:load_script(script, env) end)
  if not ok then die("cannot run " .. script .. ": " .. tostring(err), 1) end
  -- The simulated aircraft has the simulated cockpit, whatever its type name,
  -- unless the station flies its aircraft's own cockpit.
  local profile = dcs_mock.SIM_PROFILE
  if st.own_cockpit then
    profile = CV.profiles[st.model]
    if not profile or profile.no_radios then
      die(st.nickname .. ": the export script has no radios for \"" .. st.model .. "\" (own_cockpit)")
    end
  else
    CV.profiles[st.model] = profile
  end
  scenario_lib.apply(st, 0, mock, profile, scn.mission_start)
  if st.ground then
    CV.settings.altitude_type = 500
    CV.FRAMES.SET_LLALT = CV.FRAMES.SET_DCS3D
    CV.FRAMES.SET_RDATC = CV.FRAMES.SET_RADIO
    CV.FRAMES.SET_ARATC = CV.FRAMES.SET_ACTIV
  end

  io.stdout:write(string.format("cvsim: %s (%s%s) -> %s:%d\n", st.nickname, st.model,
    st.ground and ", ground station" or "", CV.settings.host, CV.settings.port))

  local function stop_requested()
    if not o.stop_file then return false end
    local f = io.open(o.stop_file, "r")
    if f then f:close(); return true end
    return false
  end

  local function run()
    env.LuaExportStart()
    while true do
      local t = scenario_time()
      if duration and t >= duration then break end
      if stop_requested() then break end
      scenario_lib.apply(st, t, mock, profile, scn.mission_start)
      env.LuaExportBeforeNextFrame()
      env.LuaExportAfterNextFrame()
      real.sleep(0.05)
    end
  end
  -- Ctrl-C in the terminal reaches the feeders too; lua5.1 turns it into an
  -- "interrupted!" error, which ends the run like the stop file.
  local okrun, runerr = pcall(run)
  pcall(env.LuaExportStop)
  local s = CV.stats
  local kinds = {}
  for kw, n in pairs(sent) do kinds[#kinds + 1] = string.format("%s %d", kw, n) end
  table.sort(kinds)
  io.stdout:write(string.format("cvsim: %s: %d frames sent (%s), %d refused, %d failed, %d errors\n",
    st.nickname, s.sent, table.concat(kinds, ", "), s.refused, s.failed, s.errors))
  if s.last_error then io.stderr:write("cvsim: ", st.nickname, ": ", tostring(s.last_error), "\n") end
  if not okrun and not tostring(runerr):find("interrupted", 1, true) then
    die(st.nickname .. ": " .. tostring(runerr), 1)
  end
  if s.refused > 0 or s.errors > 0 then os.exit(1) end
end

local o = parse(arg or {})
if o.help then
  print(USAGE)
elseif o.mode == "list" then
  list(o)
elseif o.mode == "feed" then
  feed(o)
else
  die("run it through the cvsim wrapper (try --help)")
end
