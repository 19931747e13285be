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
-- live in `profiles`: adjust those two when the simulator changes.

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
  radio_refresh = 5.0,       -- SET_RADIO and SET_ACTIV: on change and at least this often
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
  -- A cockpit argument of the main panel (device 0), 0..1.
  argument = function(n)
    local panel = GetDevice(0)
    return panel and panel:get_argument_value(n)
  end,
  -- A radio device: frequency in Hz, power, modulation (0 AM, 1 FM).
  frequency = function(dev) return dev:get_frequency() end,
  is_on = function(dev) return dev:is_on() end,
  modulation = function(dev) return dev:get_modulation() end,
  log = function(text)
    if log and log.write then log.write("CIRROVOX", log.INFO, text) end
  end,
}

-- Aircraft profiles, by the type name of LoGetSelfData().Name.
--   radios   = up to three { device = n [, modulation = "A" | "F"] }, radio 1 first;
--              `modulation` fixes the letter where the device does not report one
--   ptt      = { arg = n [, radio = r] }: the push-to-talk is pressed while the
--              argument is at least 0.5; it keys the selected radio, or radio r
--              (default 1) in an aircraft without a selector
--   selector = { arg = n, positions = { v1, v2, v3 } }: the selected radio is the
--              one whose position value the argument is on (within 0.05); any
--              other value selects no radio
--   volumes  = { n1, n2, n3 [, n4] }: volume arguments of radios 1 to 4, 0..1
--   secured  = function(dcs) returning a frequency text "DDD.DDD" and a code 1..6
-- An aircraft without a profile sends no radio, activity or volume frames: its
-- radios are the external radio panel's to send.
-- Device numbers are those of each module's Cockpit/Scripts/devices.lua; check
-- them there after a module update.
local profiles = {
  ["A-10C"] = { radios = { { device = 54 }, { device = 55 }, { device = 56, modulation = "F" } } },
  ["A-10C_2"] = { radios = { { device = 54 }, { device = 55 }, { device = 56, modulation = "F" } } },
}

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
  profiles = profiles,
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

local function note(text)
  pcall(dcs.log, text)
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

local function argument(n)
  if not n then return nil end
  local ok, v = pcall(dcs.argument, n)
  if ok and finite(v) then return v end
  return nil
end

local function read_radio(entry)
  local ok, dev = pcall(dcs.device, entry.device)
  if not ok or not dev then return { on = false, mhz = 0, modulation = "A" } end
  local okf, hz = pcall(dcs.frequency, dev)
  local oko, on = pcall(dcs.is_on, dev)
  local letter = entry.modulation
  if not letter then
    local okm, m = pcall(dcs.modulation, dev)
    letter = (okm and m == 1) and "F" or "A"
  end
  local mhz = (okf and finite(hz)) and hz / 1e6 or 0
  return { on = oko and on and true or false, mhz = mhz, modulation = letter }
end

local function selected_radio(profile, count)
  local sel = profile.selector
  if not sel then return nil end
  local v = argument(sel.arg)
  if not v then return nil end
  for i, p in ipairs(sel.positions) do
    if i <= count and math.abs(v - p) < 0.05 then return i end
  end
  return nil   -- on a position that is no radio (intercom, off)
end

-- The three radios, their status letters and volumes, from the aircraft's profile.
local function read_radios(profile)
  local radios = {}
  for i = 1, 3 do
    local entry = profile.radios[i]
    radios[i] = entry and read_radio(entry) or { on = false, mhz = 0, modulation = "A" }
  end
  local selected = selected_radio(profile, #profile.radios)
  local keyed
  if profile.ptt then
    local v = argument(profile.ptt.arg)
    if v and v >= 0.5 then
      if profile.selector then keyed = selected else keyed = profile.ptt.radio or 1 end
    end
  end
  local freqs, letters = {}, {}
  for i = 1, 3 do
    local r = radios[i]
    local mhz = r.mhz
    if not (mhz >= 0.0005 and mhz < 999.9995) then mhz = 0 end
    freqs[i] = string.format("%07.3f%s", mhz, r.modulation)
    if not r.on or mhz == 0 then
      letters[i] = "_"
    elseif keyed == i then
      letters[i] = "T"
    elseif selected == i then
      letters[i] = "P"
    else
      letters[i] = "R"
    end
  end
  local secured, code = "000.000", 0
  if profile.secured then
    local ok, f, c = pcall(profile.secured, dcs)
    if ok and type(f) == "string" and f:match("^%d%d%d%.%d%d%d$") and tonumber(c) then
      secured, code = f, clamp(math.floor(tonumber(c)), 0, 6)
    end
  end
  local state = {
    radio = string.format("SET_RADIO: %s %s %s %s %d", freqs[1], freqs[2], freqs[3], secured, code),
    activ = "SET_ACTIV: " .. table.concat(letters),
  }
  if profile.volumes then
    local v = {}
    for i = 1, 4 do
      local a = argument(profile.volumes[i])
      v[i] = a and clamp(round(a * 100), 0, 100) or 100
    end
    state.volum = string.format("SET_VOLUM: %d %d %d %d", v[1], v[2], v[3], v[4])
  end
  return state
end

-- Everything the frames need, read once per look; missing parts stay nil.
local function read_cockpit()
  local state = {}
  local ok, self = pcall(dcs.self_data)
  if ok and type(self) == "table" then
    state.model = CV.sanitize_model(self.Name)
    local lla = self.LatLongAlt
    if type(lla) == "table" and finite(lla.Lat) and finite(lla.Long) and finite(lla.Alt) then
      state.position = string.format("SET_DCS3D: %.6f %.6f %d %d",
        clamp(lla.Lat, -90, 90), clamp(lla.Long, -179.999999, 179.999999),
        clamp(round(lla.Alt / 0.3048), -9999, 60000), settings.altitude_type)
    end
    local profile = type(self.Name) == "string" and profiles[self.Name]
    if profile then state.radios = read_radios(profile) end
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

local function look(now)
  drain()
  local s = read_cockpit()
  offer("SET_DCSID", s.id, now, 0, settings.identity_refresh)
  offer("SET_MODEL", s.model and ("SET_MODEL: " .. s.model), now, 0, settings.identity_refresh)
  if s.radios then
    offer("SET_RADIO", s.radios.radio, now, 0, settings.radio_refresh)
    offer("SET_ACTIV", s.radios.activ, now, 0, settings.radio_refresh)
    offer("SET_VOLUM", s.radios.volum, now, settings.volume_interval, nil)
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

function LuaExportStart()
  CV.start()
  if previous.LuaExportStart then return previous.LuaExportStart() end
end

function LuaExportBeforeNextFrame()
  if previous.LuaExportBeforeNextFrame then return previous.LuaExportBeforeNextFrame() end
end

function LuaExportAfterNextFrame()
  CV.tick()
  if previous.LuaExportAfterNextFrame then return previous.LuaExportAfterNextFrame() end
end

function LuaExportActivityNextEvent(t)
  if previous.LuaExportActivityNextEvent then return previous.LuaExportActivityNextEvent(t) end
end

function LuaExportStop()
  if not CV.retired then CV.stop() end
  if previous.LuaExportStop then return previous.LuaExportStop() end
end
