-- A stand-in for the simulator's export environment, so that the export
-- script runs outside the simulator: the busted tests drive it with a clock of
-- their own and a socket that only records, cvsim with the real clock and the
-- real LuaSocket.
--
-- The cockpit is plain data: `self` (what LoGetSelfData returns), `player_id`,
-- `model_time`, `devices[n]` (radio devices: hz, on, modulation 0 AM / 1 FM)
-- and `args[n]` (cockpit arguments of the main panel, device 0).
local M = {}

-- The cockpit layout of a simulated aircraft, in the form of the export
-- script's aircraft profiles: three radio devices, a push-to-talk, a radio
-- selector and four volume knobs.
M.SIM_PROFILE = {
  radios = { { device = 101 }, { device = 102 }, { device = 103 } },
  ptt = { arg = 201 },
  selector = { arg = 202, positions = { 0.0, 0.5, 1.0 } },
  volumes = { 211, 212, 213, 214 },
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
    sent = {},                  -- { t, data, host, port } per datagram
    logs = {},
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
function Mock:environment(extra)
  local m = self
  local function device(n)
    if n == 0 then
      return { get_argument_value = function(_, arg) return m.args[arg] or 0 end }
    end
    local d = m.devices[n]
    if not d then return nil end
    return {
      get_frequency = function() return d.hz end,
      is_on = function() return d.on end,
      get_modulation = function() return d.modulation end,
    }
  end
  local env = {
    LoGetSelfData = function() return m.self end,
    LoGetModelTime = function() return m.model_time end,
    LoGetPlayerPlaneId = function() return m.player_id end,
    GetDevice = device,
    log = {
      INFO = 1,
      write = function(_, _, text) m.logs[#m.logs + 1] = text end,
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

-- Radio i of the profile: frequency in MHz, modulation "AM"/"FM", power.
function Mock:set_radio(profile, i, mhz, modulation, on)
  local entry = profile.radios[i]
  self.devices[entry.device] = {
    hz = mhz * 1e6,
    modulation = MODULATIONS[modulation or "AM"] or 0,
    on = on ~= false,
  }
end

-- Puts the profile's radio selector on radio i.
function Mock:select(profile, i)
  self.args[profile.selector.arg] = profile.selector.positions[i]
end

function Mock:set_ptt(profile, pressed)
  self.args[profile.ptt.arg] = pressed and 1 or 0
end

-- Volumes of radios 1 to 4 in percent.
function Mock:set_volumes(profile, volumes)
  for i, arg in ipairs(profile.volumes) do
    if volumes[i] then self.args[arg] = volumes[i] / 100 end
  end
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
