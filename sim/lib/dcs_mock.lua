-- A stand-in for the simulator's export environment, so that the export
-- script runs outside the simulator: the busted tests drive it with a clock of
-- their own and a socket that only records, cvsim with the real clock and the
-- real LuaSocket.
--
-- The cockpit is plain data: `self` (what LoGetSelfData returns), `player_id`,
-- `model_time`, `devices[n]` (radio devices, below), `args[n]` (cockpit
-- arguments of the main panel, device 0), `displays[n]` ({ element = text }
-- of list_indication(n)), `params[name]` (get_param_handle(name):get()) and
-- `panel_gone` (GetDevice(0) gives a number, as for a dead aircraft).
--
-- A device has the methods its fields call for: hz (get_frequency), on
-- (is_on), modulation (get_modulation: 0 AM, 1 FM), volume (get_volume, 0..1),
-- ptt (is_ptt_pressed), guard (is_guard_enabled), guard_hz (get_guard_freq),
-- on_guard (is_on_guard), standby_hz (guard_standby_freq). A field left nil
-- is a method the device does not have; `fail` makes every method raise it.
local M = {}

-- The cockpit layout of a simulated aircraft, in the form of the export
-- script's aircraft profiles: three radio devices with a volume knob each, a
-- radio selector and a push-to-talk that keys the selected radio.
M.SIM_PROFILE = {
  radios = { { device = 101, volume = { 211 } }, { device = 102, volume = { 212 } }, { device = 103, volume = { 213 } } },
  selector = { { arg = 202, at = 0.0 }, { arg = 202, at = 0.5 }, { arg = 202, at = 1.0 } },
  ptt = { { arg = 201, min = 0.5, radio = "selected" } },
}

local Mock = {}
Mock.__index = Mock

-- A mock with an empty cockpit. With `opts.socket` the script gets that
-- module as "socket" (cvsim passes a spy on the real one); without it the
-- script gets a recording socket whose clock is `mock.now`.
function M.new(opts)
  opts = opts or {}
  local m = setmetatable({
    now = opts.now or 1000.0,   -- the wall clock the script sees, seconds
    model_time = 0,
    self = nil,
    player_id = nil,
    devices = {},
    args = {},
    displays = {},
    params = {},
    sent = {},                  -- { t, data, host, port } per datagram
    logs = {},
    log_levels = {},
  }, Mock)
  m.socket = opts.socket or m:recording_socket()
  return m
end

function Mock:recording_socket()
  local m = self
  local udp = {}
  udp.__index = udp
  function udp:settimeout() return 1 end
  function udp:sendto(data, host, port)
    if self.closed then return nil, "closed" end
    m.sent[#m.sent + 1] = { t = m.now, data = data, host = host, port = port }
    return #data
  end
  function udp:receivefrom() return nil, "timeout" end
  function udp:close() self.closed = true; return 1 end
  return {
    gettime = function() return m.now end,
    sleep = function() end,
    udp = function()
      local u = setmetatable({}, udp)
      m.sockets = m.sockets or {}
      m.sockets[#m.sockets + 1] = u
      return u
    end,
  }
end

-- The simulator's functions, as globals of an environment for the script.
local METHODS = {
  get_frequency = "hz", is_on = "on", get_modulation = "modulation", get_volume = "volume",
  is_ptt_pressed = "ptt", is_guard_enabled = "guard", get_guard_freq = "guard_hz",
  is_on_guard = "on_guard", guard_standby_freq = "standby_hz",
}

function Mock:environment(extra)
  local m = self
  local function device(n)
    if n == 0 then
      if m.panel_gone then return 0 end
      return { get_argument_value = function(_, arg) return m.args[arg] or 0 end }
    end
    local d = m.devices[n]
    if not d then return nil end
    return setmetatable({}, { __index = function(_, method)
      local field = METHODS[method]
      if not field or (d[field] == nil and not d.fail) then return nil end
      return function()
        if d.fail then error(d.fail) end
        return d[field]
      end
    end })
  end
  local function list_indication(n)
    local out = {}
    for name, text in pairs(m.displays[n] or {}) do
      out[#out + 1] = string.rep("-", 41) .. "\n" .. name .. "\n" .. text .. "\n"
    end
    return table.concat(out)
  end
  local env = {
    LoGetSelfData = function() return m.self end,
    LoGetModelTime = function() return m.model_time end,
    LoGetPlayerPlaneId = function() return m.player_id end,
    GetDevice = device,
    list_indication = list_indication,
    get_param_handle = function(name) return { get = function() return m.params[name] end } end,
    log = {
      INFO = 1,
      ERROR = 2,
      write = function(_, level, text) m.logs[#m.logs + 1] = text; m.log_levels[#m.logs] = level end,
    },
    require = function(name)
      if name == "socket" then return m.socket end
      return require(name)
    end,
  }
  for k, v in pairs(extra or {}) do env[k] = v end
  return setmetatable(env, { __index = _G })
end

-- Runs the script file in `env` (a fresh environment when nil) and returns
-- the environment and the script's table.
function Mock:load_script(path, env)
  env = env or self:environment()
  local chunk = assert(loadfile(path))
  setfenv(chunk, env)
  chunk()
  return env, env.CirrovoxExport
end

-- Cockpit helpers that speak in the terms of an aircraft profile.

local MODULATIONS = { A = 0, AM = 0, F = 1, FM = 1 }

-- Sets the cockpit so that condition `c` holds (`want` true) or does not.
function Mock:make(c, want)
  if c == nil or c == false then return end
  if c[1] then
    for _, each in ipairs(c) do self:make(each, want) end
    return
  end
  if c.indication then
    self.displays[c.indication] = self.displays[c.indication] or {}
    self.displays[c.indication][c.element] = want and c.text or ""
    return
  end
  local v
  if c.at then v = want and c.at or c.at + 0.5
  elseif c.min and want then v = math.max(c.min, 1)
  elseif c.max and want then v = math.min(c.max, -1)
  elseif c.min then v = c.min - 0.5
  else v = c.max + 0.5 end
  self.args[c.arg] = v
end

-- Radio i of the profile: frequency in MHz, modulation "AM"/"FM", power.
function Mock:set_radio(profile, i, mhz, modulation, on)
  local entry = profile.radios[i]
  local d = self.devices[entry.device] or {}
  self.devices[entry.device] = d
  d.hz, d.on = mhz * 1e6, on ~= false
  d.modulation = MODULATIONS[modulation or "AM"] or 0
  if entry.frequency and entry.frequency.param then self.params[entry.frequency.param] = mhz * 1e6 end
  if type(entry.modulation) == "table" then self:make(entry.modulation.fm, d.modulation == 1) end
  if entry.power then self:make(entry.power, true) end
  if entry.volume == "device" and d.volume == nil then d.volume = 1 end
  if entry.ptt_method and d.ptt == nil then d.ptt = false end
end

-- Puts the profile's radio selector on radio i (nil: on none).
function Mock:select(profile, i)
  for r, c in ipairs(profile.selector or {}) do
    if r ~= i then self:make(c, false) end
  end
  if i and profile.selector and profile.selector[i] then self:make(profile.selector[i], true) end
end

-- Presses or releases the push-to-talk that keys `radio` (default: the selected one).
function Mock:set_ptt(profile, pressed, radio)
  local chosen
  for _, switch in ipairs(profile.ptt or {}) do
    self.args[switch.arg] = 0
    if switch.radio == radio then chosen = switch end
    if switch.radio == "selected" and not (chosen and chosen.radio == radio) then chosen = chosen or switch end
  end
  if pressed and chosen then
    if chosen.radio == "selected" and radio then self:select(profile, radio) end
    self:make(chosen, true)
  end
  for r, entry in ipairs(profile.radios) do
    if entry.ptt_method then
      local d = self.devices[entry.device] or {}
      self.devices[entry.device] = d
      d.ptt = pressed and (radio == nil or radio == r) or false
    end
  end
end

-- Volumes of radios 1 to 4 in percent.
function Mock:set_volumes(profile, volumes)
  for i, entry in ipairs(profile.radios) do
    local v = volumes[i]
    if v and entry.volume == "device" then
      self.devices[entry.device] = self.devices[entry.device] or {}
      self.devices[entry.device].volume = v / 100
    elseif v and type(entry.volume) == "table" then
      local set = false
      for _, f in ipairs(entry.volume) do
        if type(f) == "number" then
          self.args[f] = set and 1 or v / 100
          set = true
        elseif f.when then
          self:make(f.when, true)
        else
          self.args[f.arg] = f.from + (set and 1 or v / 100) * (f.to - f.from)
          set = true
        end
      end
    end
  end
end

-- Switches the guard receiver of radio i on or off.
function Mock:set_guard(profile, i, on)
  local entry = profile.radios[i]
  local g = entry.guard
  local d = self.devices[entry.device] or {}
  self.devices[entry.device] = d
  if g.standby_method then d.standby_hz = on and 243e6 or 0
  elseif g.method then
    d[METHODS[g.method]] = on
    if g.freq_method then d.guard_hz = 243e6 end
  else self:make(g.when, on) end
end

-- The aircraft itself: type name, position (degrees, metres), object id.
function Mock:set_aircraft(name, lat, lon, alt_m, id)
  self.self = { Name = name, LatLongAlt = { Lat = lat, Long = lon, Alt = alt_m } }
  self.player_id = id
end

-- A socket module that passes everything to `real` (LuaSocket) and shows each
-- datagram to `observe(data, host, port)` first. `observe` may return another
-- text to send instead, or false to send nothing.
function M.spy_socket(real, observe)
  local wrapper = {}
  wrapper.__index = wrapper
  function wrapper:settimeout(t) return self.inner:settimeout(t) end
  function wrapper:receivefrom() return self.inner:receivefrom() end
  function wrapper:close() return self.inner:close() end
  function wrapper:sendto(data, host, port)
    local out = observe(data, host, port)
    if out == false then return #data end
    if type(out) == "string" then data = out end
    return self.inner:sendto(data, host, port)
  end
  return {
    gettime = real.gettime,
    sleep = real.sleep,
    udp = function()
      local inner, err = real.udp()
      if not inner then return nil, err end
      return setmetatable({ inner = inner }, wrapper)
    end,
  }
end

return M
