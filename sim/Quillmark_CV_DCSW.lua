-- Quillmark_CV_DCSW.lua: the Cirrovox export script for DCS World (Lua 5.1).
--
-- Sends the cockpit of the player's aircraft (radios, push-to-talk, position,
-- identity, model, volumes, mission time) as text frames over UDP to the
-- Cirrovox plugin on this machine. Load it from Saved Games\DCS\Scripts\Export.lua:
--
--     dofile(lfs.writedir()..'Scripts\\Quillmark_CV_DCSW.lua')
--
-- The export callbacks that were defined before it (by Export.lua or by other
-- scripts) keep running: each one of ours calls the previous one. Loading this
-- file twice does not send anything twice.
--
-- Everything the script reads from the simulator goes through the table
-- `dcs` below, and the radio devices and cockpit arguments of each aircraft
-- live in Quillmark_CV_DCSW_profiles.lua beside this file: adjust those two
-- when the simulator changes.

-- Settings ----------------------------------------------------------------

-- Port offset: a global CIRROVOX_PORT_OFFSET set before this file is loaded
-- wins over the value here (the plugin listens on 10602 + offset).
local PORT_OFFSET = 0

local settings = {
  host = "127.0.0.1",
  port = 10602 + (tonumber(CIRROVOX_PORT_OFFSET) or PORT_OFFSET),
  poll_interval = 0.1,       -- seconds between two looks at the cockpit
  position_interval = 1.0,   -- SET_DCS3D; the plugin takes one per 0.8 s at most
  volume_interval = 0.5,     -- SET_VOLUM, only on change; the plugin takes one per 0.2 s
  times_interval = 5.0,      -- SET_TIMES; the plugin takes one per 2 s
  radio_refresh = 5.0,       -- SET_RADIO, SET_RADID and SET_ACTIV: on change and at least this
                             -- often (SET_ACTIV only on change where the push-to-talk is unreadable)
  identity_refresh = 10.0,   -- SET_DCSID and SET_MODEL: at start, on change and this often
  altitude_type = 100,       -- a pilot
}

-- DCS ships LuaSocket beside its executable.
if lfs and package then
  package.path = package.path .. ";.\\LuaSocket\\?.lua"
  package.cpath = package.cpath .. ";.\\LuaSocket\\?.dll"
end
local socket = require("socket")

-- The simulator adapter --------------------------------------------------
-- Every call into the simulator is here, each one guarded by the caller.
local dcs = {
  -- Wall-clock seconds: the plugin's rate limits run on the wall clock, and
  -- the simulator's own time may be paused or accelerated.
  clock = function() return socket.gettime() end,
  model_time = function() return LoGetModelTime() end,
  -- { Name = type name, LatLongAlt = { Lat, Long, Alt (metres above sea level) } } or nil
  self_data = function() return LoGetSelfData() end,
  player_id = function() return LoGetPlayerPlaneId() end,
  device = function(n) return GetDevice(n) end,
  -- The main panel (device 0); a number instead when the aircraft is gone
  -- (dead, ejected).
  panel = function() return GetDevice(0) end,
  -- A cockpit argument of the main panel, usually 0..1 or -1..1.
  argument = function(n)
    local panel = GetDevice(0)
    return type(panel) ~= "number" and panel and panel:get_argument_value(n)
  end,
  -- The text of cockpit display n: blocks of a dash line, a name and a value.
  indication = function(n) return list_indication(n) end,
  param = function(name) return get_param_handle(name):get() end,
  log = function(text, is_error)
    if log and log.write then log.write("CIRROVOX", is_error and log.ERROR or log.INFO, text) end
  end,
}

-- Aircraft profiles, by the type name of LoGetSelfData().Name, from the file
-- beside this one (its head describes the fields). An aircraft without a
-- profile, or with `no_radios`, sends no radio, activity or volume frames:
-- its radios are the external radio panel's to send.
local PROFILES_FILE = "Quillmark_CV_DCSW_profiles.lua"

-- Frames ------------------------------------------------------------------

-- The characters the plugin accepts in each class, exactly.
local CLASSES = {
  Numeric = "0123456789 .-",
  Text = "0123456789 .-AFS_X abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ/$+=",
  Radio = "0123456789 .AFWSD-",
  Active = "TXxIRPC_12345 ",
  Hex = "0123456789ABCDEF",
}

-- Longest argument text and character class of each keyword this script sends.
local FRAMES = {
  SET_RADIO = { max = 38, class = "Radio" },
  SET_RADID = { max = 12, class = "Radio" },
  SET_ACTIV = { max = 16, class = "Active" },
  SET_DCS3D = { max = 32, class = "Numeric" },
  SET_DCSID = { max = 8, class = "Hex" },
  SET_MODEL = { max = 15, class = "Text" },
  SET_VOLUM = { max = 15, class = "Numeric" },
  SET_TIMES = { max = 5, class = "Numeric" },
}

local prior = CirrovoxExport   -- this script loaded before, if it was

local CV = {
  settings = settings,
  dcs = dcs,
  profiles = {},
  CLASSES = CLASSES,
  FRAMES = FRAMES,
  stats = { sent = 0, refused = 0, failed = 0, errors = 0, by_keyword = {} },
}
CirrovoxExport = CV

-- True when the frame is one the plugin takes: 11 to 511 characters, a known
-- keyword, ": ", and an argument text within its keyword's length and class.
-- Otherwise false and the reason.
function CV.check_frame(frame)
  if type(frame) ~= "string" or #frame < 11 or #frame > 511 then
    return false, "length"
  end
  local rule = FRAMES[frame:sub(1, 9)]
  if not rule then return false, "keyword" end
  if frame:sub(10, 11) ~= ": " then return false, "separator" end
  local args = frame:sub(12)
  if #args > rule.max then return false, "too long" end
  local allowed = CLASSES[rule.class]
  for i = 1, #args do
    if not allowed:find(args:sub(i, i), 1, true) then
      return false, "character " .. string.format("%q", args:sub(i, i))
    end
  end
  return true
end

-- The model name as the plugin takes it: every character outside TextChars
-- (a multi-byte character counts as one) becomes "_", cut to 15 characters.
-- Nil when nothing is left.
function CV.sanitize_model(name)
  if type(name) ~= "string" then return nil end
  local text = name:gsub("[\192-\255][\128-\191]*", "_")
  local allowed = CLASSES.Text
  text = text:gsub(".", function(c)
    if allowed:find(c, 1, true) then return c end
    return "_"
  end)
  text = text:sub(1, 15):gsub("%s+$", "")
  if text:match("^[%s_]*$") then return nil end
  return text
end

local function note(text, is_error)
  pcall(dcs.log, text, is_error)
end

function CV.send(frame)
  local stats = CV.stats
  local ok, why = CV.check_frame(frame)
  if not ok then
    stats.refused = stats.refused + 1
    stats.last_refused = frame
    note("frame not sent (" .. why .. "): " .. tostring(frame))
    return false
  end
  local sent, err = CV.udp:sendto(frame, settings.host, settings.port)
  if not sent then
    stats.failed = stats.failed + 1
    stats.last_failure = err
    return false
  end
  stats.sent = stats.sent + 1
  local kw = frame:sub(1, 9)
  stats.by_keyword[kw] = (stats.by_keyword[kw] or 0) + 1
  return true
end

-- Reading the cockpit -------------------------------------------------------

local function finite(x)
  return type(x) == "number" and x == x and x ~= math.huge and x ~= -math.huge
end

local function clamp(x, lo, hi)
  if x < lo then return lo elseif x > hi then return hi end
  return x
end

local function round(x) return math.floor(x + 0.5) end

-- Calls method `name` of a device. True and the result; nil when the device
-- has no such method (a module version without it); false and the error
-- when the call failed.
local function call(dev, name)
  local okf, f = pcall(function() return dev[name] end)
  if not okf then return false, f end
  if type(f) ~= "function" then return nil end
  local ok, v = pcall(f, dev)
  if not ok then return false, v end
  return true, v
end

-- One pass's view of the cockpit: arguments and displays read at most once,
-- and the first failure of a device call.
local function new_pass()
  local pass = { args = {}, displays = {} }
  function pass.argument(n)
    local v = pass.args[n]
    if v == nil then
      local ok, a = pcall(dcs.argument, n)
      v = (ok and finite(a)) and a or false
      pass.args[n] = v
    end
    return v or nil
  end
  -- Display n as { element name = value text }.
  function pass.display(n)
    local d = pass.displays[n]
    if d == nil then
      d = false
      local ok, text = pcall(dcs.indication, n)
      if ok and type(text) == "string" then
        d = {}
        local lines = {}
        for line in (text .. "\n"):gmatch("([^\n]*)\n") do lines[#lines + 1] = line end
        for i = 1, #lines - 2 do
          if lines[i]:match("^%-%-%-%-%-+$") then d[lines[i + 1]] = lines[i + 2] end
        end
      end
      pass.displays[n] = d
    end
    return d or nil
  end
  function pass.fail(what, err)
    if not pass.fault then pass.fault = what .. ": " .. tostring(err) end
  end
  return pass
end

local DEFAULT_TOLERANCE = 0.03

local function holds(c, pass)
  if c == nil or c == false then return false end
  if c[1] then
    for _, each in ipairs(c) do
      if not holds(each, pass) then return false end
    end
    return true
  end
  if c.indication then
    local d = pass.display(c.indication)
    return d ~= nil and d[c.element] == c.text
  end
  local v = pass.argument(c.arg)
  if not v then return false end
  if c.at then return math.abs(v - c.at) <= (c.tol or DEFAULT_TOLERANCE) end
  return (c.min == nil or v >= c.min) and (c.max == nil or v <= c.max)
end

-- Volume 0..100 of a radio, or nil when it has none to read.
local function read_volume(spec, dev, pass)
  if spec == "device" then
    local ok, v = call(dev, "get_volume")
    if ok == false then pass.fail("get_volume", v) end
    return (ok and finite(v)) and clamp(round(v * 100), 0, 100) or nil
  end
  if type(spec) ~= "table" then return nil end
  local level = 1
  for _, f in ipairs(spec) do
    if type(f) == "number" then
      level = level * clamp(pass.argument(f) or 1, 0, 1)
    elseif f.when then
      if not holds(f.when, pass) then level = 0 end
    else
      local v = pass.argument(f.arg)
      if v then level = level * clamp((v - f.from) / (f.to - f.from), 0, 1) end
    end
  end
  return clamp(round(level * 100), 0, 100)
end

-- Hz (or MHz below 1000, as some cockpit parameters give it) to MHz; 0 for nothing usable.
local function to_mhz(x)
  x = tonumber(x)
  if not finite(x) or x <= 0 then return 0 end
  if x < 1000 then return x end
  return x / 1e6
end

local OFF = { on = false, mhz = 0, modulation = "A" }

-- One radio of a profile: { on, mhz, modulation, volume, ptt (true, false, or
-- nil when unreadable), guard = { on, mhz } }.
local function read_radio(entry, pass)
  local where = "device " .. tostring(entry.device)
  local okd, dev = pcall(dcs.device, entry.device)
  if not okd then pass.fail(where, dev) end
  if not okd or not dev or type(dev) == "number" then return OFF end
  local r = { modulation = "A" }
  if entry.frequency and entry.frequency.param then
    local ok, v = pcall(dcs.param, entry.frequency.param)
    if not ok then pass.fail(entry.frequency.param, v) end
    r.mhz = ok and to_mhz(v) or 0
  else
    local ok, hz = call(dev, "get_frequency")
    if ok == false then pass.fail(where .. " get_frequency", hz) end
    r.mhz = ok and to_mhz(hz) or 0
  end
  local ok, on = call(dev, "is_on")
  if ok == false then pass.fail(where .. " is_on", on) end
  -- A set that cannot say whether it is on counts as on while it has a frequency.
  r.on = (ok == nil or (ok and on == true)) and (entry.power == nil or holds(entry.power, pass))
  if ok == false then r.on = false end
  local m = entry.modulation
  if m == "A" or m == "F" then
    r.modulation = m
  elseif type(m) == "table" then
    r.modulation = holds(m.fm, pass) and "F" or "A"
  else
    local okm, code = call(dev, "get_modulation")
    if okm == false then pass.fail(where .. " get_modulation", code) end
    r.modulation = (okm and code == 1) and "F" or "A"
  end
  r.volume = read_volume(entry.volume, dev, pass)
  if entry.ptt_method then
    local okp, pressed = call(dev, "is_ptt_pressed")
    if okp == false then pass.fail(where .. " is_ptt_pressed", pressed) end
    if okp then r.ptt = pressed == true end
  end
  local g = entry.guard
  if g then
    local guard_on, mhz = false, g.mhz or 0
    if g.standby_method then
      local okg, v = call(dev, g.standby_method)
      if okg == false then pass.fail(where .. " " .. g.standby_method, v) end
      mhz = okg and to_mhz(v) or 0
      guard_on = mhz > 0
    elseif g.method then
      local okg, v = call(dev, g.method)
      if okg == false then pass.fail(where .. " " .. g.method, v) end
      guard_on = okg and v == true
      if guard_on and g.freq_method then
        local okf, hz = call(dev, g.freq_method)
        if okf == false then pass.fail(where .. " " .. g.freq_method, hz) end
        if okf and to_mhz(hz) > 0 then mhz = to_mhz(hz) end
      end
    else
      guard_on = holds(g.when, pass)
    end
    if g.low and r.mhz >= g.low.from and r.mhz < g.low.to then mhz = g.low.mhz end
    r.guard = { on = guard_on and r.on, mhz = mhz }
  end
  return r
end

-- Whether the frame can carry the frequency: DDD.DDD, above nothing.
local function carried(mhz) return mhz >= 0.0005 and mhz < 999.9995 end

local function frequency_text(mhz, modulation)
  if not carried(mhz) then mhz = 0 end
  return string.format("%07.3f%s", mhz, modulation)
end

-- The radio frames of an aircraft: { radio, radid = { [n] = frame }, activ,
-- volum, ptt_readable, count }, and the first failure of the pass (or nil).
function CV.read_radios(profile)
  local pass = new_pass()
  local radios = {}
  local ptt_readable = profile.ptt ~= nil
  for i, entry in ipairs(profile.radios) do
    radios[i] = read_radio(entry, pass)
    if radios[i].ptt ~= nil then ptt_readable = true end
  end
  local selected, keyed
  for i, c in ipairs(profile.selector or {}) do
    if c and holds(c, pass) then selected = i; break end
  end
  for i, r in ipairs(radios) do
    if r.ptt then keyed, selected = i, i; break end
  end
  for _, switch in ipairs(profile.ptt or {}) do
    if not keyed and holds(switch, pass) and not holds(switch.unless, pass) then
      if switch.radio == "selected" then keyed = selected else keyed = switch.radio end
    end
  end
  -- The slots: the radios in order, then one receiver per guard.
  local slots = {}
  for i, r in ipairs(radios) do
    local entry = profile.radios[i]
    local on = r.on and carried(r.mhz)
    local letter = "_"
    if on then
      if entry.receive_only then letter = "R"
      elseif ptt_readable and keyed == i then letter = "T"
      elseif selected == i then letter = "P"
      else letter = "R" end
    end
    slots[#slots + 1] = { text = frequency_text(r.mhz, r.modulation), letter = letter, volume = r.volume }
  end
  for i, r in ipairs(radios) do
    if r.guard then
      local on = r.guard.on and carried(r.guard.mhz)
      slots[#slots + 1] = { text = frequency_text(on and r.guard.mhz or 0, "A"), letter = on and "R" or "_",
                            volume = r.volume }
    end
  end
  local state = { ptt_readable = ptt_readable, count = #slots, radid = {} }
  local texts, letters, volumes, any_volume = {}, {}, {}, false
  for i = 1, math.max(3, #slots) do
    local s = slots[i]
    texts[i] = s and s.text or "000.000A"
    letters[i] = s and s.letter or "_"
    if i > 3 then state.radid[i] = string.format("SET_RADID: %d %s", i, texts[i]) end
    if i <= 4 then
      volumes[i] = s and s.volume or 100
      if s and s.volume then any_volume = true end
    end
  end
  for i = #volumes + 1, 4 do volumes[i] = 100 end
  state.radio = string.format("SET_RADIO: %s %s %s 000.000 0", texts[1], texts[2], texts[3])
  state.activ = "SET_ACTIV: " .. table.concat(letters)
  if any_volume then
    state.volum = string.format("SET_VOLUM: %d %d %d %d", volumes[1], volumes[2], volumes[3], volumes[4])
  end
  return state, pass.fault
end

-- The profile file beside this script, or the Scripts folder of Saved Games.
local function profiles_path()
  local ok, source = pcall(function() return debug.getinfo(1, "S").source end)
  local dir = ok and type(source) == "string" and source:match("^@(.*[/\\])[^/\\]*$")
  if not dir and lfs and lfs.writedir then dir = lfs.writedir() .. "Scripts\\" end
  return (dir or "") .. PROFILES_FILE
end

-- Why a profile cannot be used, or nil when it can.
local function profile_problem(p)
  if type(p) ~= "table" then return "not a table" end
  if p.no_radios then return nil end
  if type(p.radios) ~= "table" or #p.radios == 0 then return "no radios" end
  if #p.radios > 12 then return "more than twelve radios" end
  local slots = #p.radios
  for i, r in ipairs(p.radios) do
    if type(r) ~= "table" or type(r.device) ~= "number" then return "radio " .. i .. " has no device" end
    if r.guard then slots = slots + 1 end
  end
  if slots > 12 then return "more than twelve radios with the guard receivers" end
  for _, s in ipairs(p.ptt or {}) do
    if s.radio ~= "selected" and not (type(s.radio) == "number" and p.radios[s.radio]) then
      return "a push-to-talk keys no radio of the aircraft"
    end
  end
  return nil
end

-- Loads the profiles: a file of data, run with no access to anything. A
-- profile that does not fit is left out with one line in the log.
function CV.load_profiles(path)
  path = path or profiles_path()
  local chunk, err = loadfile(path)
  if not chunk then
    note("no aircraft profiles (" .. tostring(err) .. "): radios only from the radio panel", true)
    return {}
  end
  setfenv(chunk, {})
  local ok, t = pcall(chunk)
  if not ok or type(t) ~= "table" then
    note("aircraft profiles unreadable: " .. tostring(ok and "no table" or t), true)
    return {}
  end
  local profiles = {}
  for name, p in pairs(t) do
    local problem = profile_problem(p)
    if problem then
      note("aircraft profile " .. tostring(name) .. " left out: " .. problem, true)
    else
      profiles[name] = p
    end
  end
  return profiles
end

-- Everything the frames need, read once per look; missing parts stay nil.
-- `aircraft` is false while there is no own aircraft.
local function read_cockpit()
  local state = {}
  local ok, self = pcall(dcs.self_data)
  local okp, panel = pcall(dcs.panel)
  local name = ok and type(self) == "table" and self.Name
  local profile = type(name) == "string" and CV.profiles[name]
  -- A cockpit whose main panel turned into a number has lost its aircraft.
  local gone = profile and not profile.no_radios and okp and type(panel) == "number"
  state.aircraft = ok and type(self) == "table" and not gone
  if state.aircraft then
    state.model = CV.sanitize_model(name)
    local lla = self.LatLongAlt
    if type(lla) == "table" and finite(lla.Lat) and finite(lla.Long) and finite(lla.Alt) then
      state.position = string.format("SET_DCS3D: %.6f %.6f %d %d",
        clamp(lla.Lat, -90, 90), clamp(lla.Long, -179.999999, 179.999999),
        clamp(round(lla.Alt / 0.3048), -9999, 60000), settings.altitude_type)
    end
    if profile and not profile.no_radios then
      local okr, radios, fault = pcall(CV.read_radios, profile)
      if not okr then radios, fault = nil, radios end
      state.radios = radios
      if fault and not CV.faulted[name] then
        CV.faulted[name] = true
        note("aircraft profile " .. name .. ": " .. tostring(fault), true)
      end
    end
  end
  local okid, id = pcall(dcs.player_id)
  if okid and finite(id) and id >= 1 and id <= 0xFFFFFFFF then
    state.id = string.format("SET_DCSID: %X", math.floor(id))
  end
  local okt, t = pcall(dcs.model_time)
  if okt and finite(t) and t >= 0 then
    state.times = string.format("SET_TIMES: %d", math.floor(t) % 100000)
  end
  return state
end

-- Sending on schedule --------------------------------------------------------

local NEVER = -math.huge

local function reset_schedule()
  CV.last = {}    -- frame text last sent, by keyword
  CV.at = {}      -- wall-clock time it was sent, by keyword
  CV.next_look = NEVER
  CV.radid_top = 3      -- the highest radio number sent
  CV.radios_sent = false
  CV.faulted = {}       -- aircraft whose profile failed, logged once each
end

local function since(kw, now) return now - (CV.at[kw] or NEVER) end

-- Sends `frame` under keyword `kw` when it differs from the last one sent and
-- `min_gap` has passed, or when `refresh` has passed whatever it says.
local function offer(kw, frame, now, min_gap, refresh)
  if not frame then return end
  local gap = since(kw, now)
  local changed = frame ~= CV.last[kw]
  if (changed and gap >= min_gap) or (refresh and gap >= refresh) then
    CV.at[kw] = now
    CV.last[kw] = frame
    CV.send(frame)
  end
end

local function drain()
  -- The plugin answers the sender of SET_ACTIV; nothing here needs the answers.
  for _ = 1, 32 do
    local data = CV.udp:receivefrom()
    if not data then return end
  end
end

-- Radios off, once, when the aircraft whose radios were sent is left
-- (spectator, slot change, a dead aircraft, an aircraft without radios).
local function no_aircraft(now)
  offer("SET_RADIO", "SET_RADIO: 000.000A 000.000A 000.000A 000.000 0", now, 0, nil)
  for i = 4, CV.radid_top do offer("SET_RADID " .. i, string.format("SET_RADID: %d 000.000A", i), now, 0, nil) end
  offer("SET_ACTIV", "SET_ACTIV: " .. string.rep("_", math.max(3, CV.radid_top)), now, 0, nil)
end

local function send_radios(r, now)
  offer("SET_RADIO", r.radio, now, 0, settings.radio_refresh)
  -- A radio beyond the third goes in its own frame; one that the previous
  -- aircraft had and this one has not is switched off.
  CV.radid_top = math.max(CV.radid_top, r.count)
  for i = 4, CV.radid_top do
    offer("SET_RADID " .. i, r.radid[i] or string.format("SET_RADID: %d 000.000A", i), now, 0, settings.radio_refresh)
  end
  -- Where the push-to-talk cannot be read, the plugin's own keys key the
  -- radios: the activity goes only when it changes, so that it never
  -- overrides what they set.
  offer("SET_ACTIV", r.activ, now, 0, r.ptt_readable and settings.radio_refresh or nil)
  offer("SET_VOLUM", r.volum, now, settings.volume_interval, nil)
end

local function look(now)
  drain()
  local s = read_cockpit()
  offer("SET_DCSID", s.id, now, 0, settings.identity_refresh)
  offer("SET_MODEL", s.model and ("SET_MODEL: " .. s.model), now, 0, settings.identity_refresh)
  if s.radios then
    send_radios(s.radios, now)
    CV.radios_sent = true
  elseif CV.radios_sent then
    no_aircraft(now)
    CV.radios_sent = false
  end
  offer("SET_DCS3D", s.position, now, settings.position_interval, settings.position_interval)
  offer("SET_TIMES", s.times, now, settings.times_interval, settings.times_interval)
end

-- One look at the cockpit when `poll_interval` has passed; never raises.
function CV.tick()
  if CV.retired or not CV.udp then return end
  local ok, err = pcall(function()
    local now = dcs.clock()
    if now < CV.next_look then return end
    CV.next_look = now + settings.poll_interval
    look(now)
  end)
  if not ok then
    CV.stats.errors = CV.stats.errors + 1
    CV.stats.last_error = err
    if CV.stats.errors <= 10 then note("export error: " .. tostring(err)) end
  end
end

function CV.start()
  if CV.retired then return end
  if not CV.udp then
    local ok, udp = pcall(socket.udp)
    if not ok or not udp then
      CV.stats.errors = CV.stats.errors + 1
      CV.stats.last_error = udp
      return
    end
    udp:settimeout(0)
    CV.udp = udp
  end
  reset_schedule()
  CV.tick()
end

function CV.stop()
  if CV.udp then
    pcall(CV.udp.close, CV.udp)
    CV.udp = nil
  end
end

reset_schedule()
CV.profiles = CV.load_profiles()

-- A previous load of this file stops sending; its callbacks stay in the chain
-- as plain pass-throughs, so whatever was chained behind them still runs.
if prior and prior ~= CV and prior.stop then
  prior.stop()
  prior.retired = true
end

-- Export callbacks -----------------------------------------------------------

local previous = {
  LuaExportStart = LuaExportStart,
  LuaExportBeforeNextFrame = LuaExportBeforeNextFrame,
  LuaExportAfterNextFrame = LuaExportAfterNextFrame,
  LuaExportActivityNextEvent = LuaExportActivityNextEvent,
  LuaExportStop = LuaExportStop,
}
CV.previous = previous
CV.chain_failed = {}

-- What the previous callback returned; its failure is logged once and goes
-- no further, so neither this script nor the simulator stops for it.
local function after(name, ok, ...)
  if ok then return ... end
  if not CV.chain_failed[name] then
    CV.chain_failed[name] = true
    note(name .. " of another export script failed: " .. tostring((...)), true)
  end
  return nil
end

local function chain(name, ...)
  local f = previous[name]
  if f then return after(name, pcall(f, ...)) end
end

function LuaExportStart()
  CV.start()
  return chain("LuaExportStart")
end

function LuaExportBeforeNextFrame()
  return chain("LuaExportBeforeNextFrame")
end

function LuaExportAfterNextFrame()
  CV.tick()
  return chain("LuaExportAfterNextFrame")
end

function LuaExportActivityNextEvent(t)
  return chain("LuaExportActivityNextEvent", t)
end

function LuaExportStop()
  if not CV.retired then CV.stop() end
  return chain("LuaExportStop")
end
