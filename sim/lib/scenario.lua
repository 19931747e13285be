-- Scenario files of cvsim: loading, checking, and the state of a station at a
-- given scenario time. A scenario is a Lua file that returns a table; see
-- docs/cvsim.md for its fields.
local S = {}

local function fail(where, text)
  error(where .. ": " .. text, 0)
end

local function is_number(x) return type(x) == "number" and x == x end

local MODULATIONS = { AM = true, FM = true, A = true, F = true }
local STATUS = { R = true, P = true, _ = true }

local function check_steps(where, steps, check_entry)
  if steps == nil then return {} end
  if type(steps) ~= "table" then fail(where, "must be a list") end
  local last
  for i, step in ipairs(steps) do
    local w = where .. " entry " .. i
    if type(step) ~= "table" or not is_number(step.t) then fail(w, "needs a time t") end
    if last and step.t <= last then fail(w, "times must grow") end
    last = step.t
    check_entry(w, step)
  end
  return steps
end

local function check_station(index, st, seen)
  local where = "station " .. index
  if type(st) ~= "table" then fail(where, "must be a table") end
  if type(st.nickname) ~= "string" or st.nickname == "" then fail(where, "needs a nickname") end
  where = where .. " (" .. st.nickname .. ")"
  if seen[st.nickname] then fail(where, "nickname used twice") end
  seen[st.nickname] = true
  local offset = st.offset or 0
  if not is_number(offset) or offset % 1 ~= 0 or offset < -10602 or offset > 65535 - 10602 then
    fail(where, "offset must be a whole number that keeps 10602 + offset a port")
  end
  if type(st.model) ~= "string" or st.model == "" then fail(where, "needs a model") end
  if st.dcs_id ~= nil and (not is_number(st.dcs_id) or st.dcs_id < 1 or st.dcs_id > 0xFFFFFFFF) then
    fail(where, "dcs_id must be a number from 1 to 0xFFFFFFFF")
  end
  if type(st.track) ~= "table" or #st.track == 0 then fail(where, "needs a track of at least one point") end
  check_steps(where .. " track", st.track, function(w, p)
    if not (is_number(p.lat) and p.lat >= -90 and p.lat <= 90) then fail(w, "lat must be -90..90") end
    if not (is_number(p.lon) and p.lon >= -180 and p.lon <= 180) then fail(w, "lon must be -180..180") end
    if not is_number(p.alt) then fail(w, "needs alt in metres") end
  end)
  if st.own_cockpit ~= nil and type(st.own_cockpit) ~= "boolean" then fail(where, "own_cockpit must be true or false") end
  -- The simulated cockpit has three radios; an aircraft's own has up to twelve.
  local max_radios = st.own_cockpit and 12 or 3
  check_steps(where .. " radios", st.radios, function(w, step)
    if #step > max_radios then fail(w, "has more than " .. max_radios .. " radios") end
    local selected = 0
    for r, radio in ipairs(step) do
      local wr = w .. " radio " .. r
      if type(radio) ~= "table" then fail(wr, "must be a table") end
      if not (is_number(radio.freq) and radio.freq >= 0 and radio.freq < 1000) then
        fail(wr, "freq must be MHz from 0 to 999.999")
      end
      if radio.mod ~= nil and not MODULATIONS[radio.mod] then fail(wr, "mod must be AM or FM") end
      if radio.status ~= nil and not STATUS[radio.status] then fail(wr, "status must be R, P or _") end
      if radio.status == "P" then selected = selected + 1 end
    end
    if selected > 1 then fail(w, "selects more than one radio (status P)") end
  end)
  for i, p in ipairs(st.ptt or {}) do
    local w = where .. " ptt entry " .. i
    if not (is_number(p.from) and is_number(p.to) and p.from < p.to) then fail(w, "needs from < to") end
    if not (type(p.radio) == "number" and p.radio % 1 == 0 and p.radio >= 1 and p.radio <= max_radios) then
      fail(w, "radio must be 1 to " .. max_radios)
    end
  end
  check_steps(where .. " volumes", st.volumes, function(w, step)
    if #step < 1 or #step > 4 then fail(w, "needs one to four volumes") end
    for i = 1, #step do
      if not (is_number(step[i]) and step[i] >= 0 and step[i] <= 100) then fail(w, "volumes are 0..100") end
    end
  end)
end

-- Checks a scenario table; raises an error naming the first bad field.
function S.check(scn)
  if type(scn) ~= "table" then fail("scenario", "must return a table") end
  if scn.duration ~= nil and not (is_number(scn.duration) and scn.duration > 0) then
    fail("scenario", "duration must be a positive number of seconds")
  end
  if scn.mission_start ~= nil and not is_number(scn.mission_start) then
    fail("scenario", "mission_start must be a number of seconds")
  end
  if type(scn.stations) ~= "table" or #scn.stations == 0 then fail("scenario", "needs stations") end
  local seen = {}
  for i, st in ipairs(scn.stations) do check_station(i, st, seen) end
  return scn
end

-- Loads and checks a scenario file. The file sees the Lua libraries that
-- make data (math, string, table) and nothing that touches the machine.
function S.load(path)
  local chunk, err = loadfile(path)
  if not chunk then error("scenario: " .. tostring(err), 0) end
  setfenv(chunk, { math = math, string = string, table = table, ipairs = ipairs, pairs = pairs,
                   tonumber = tonumber, tostring = tostring })
  local ok, scn = pcall(chunk)
  if not ok then error("scenario: " .. tostring(scn), 0) end
  return S.check(scn)
end

function S.find(scn, nickname)
  for _, st in ipairs(scn.stations) do
    if st.nickname == nickname then return st end
  end
  return nil
end

-- Position at scenario time t: linear between track points, held before the
-- first and after the last.
function S.position_at(st, t)
  local track = st.track
  local first, last = track[1], track[#track]
  if t <= first.t then return first.lat, first.lon, first.alt end
  if t >= last.t then return last.lat, last.lon, last.alt end
  for i = 2, #track do
    local b = track[i]
    if t <= b.t then
      local a = track[i - 1]
      local k = (t - a.t) / (b.t - a.t)
      return a.lat + (b.lat - a.lat) * k, a.lon + (b.lon - a.lon) * k, a.alt + (b.alt - a.alt) * k
    end
  end
end

-- The step in force at time t: the last one whose t has come, else the first.
function S.step_at(steps, t)
  local current = steps and steps[1]
  for _, step in ipairs(steps or {}) do
    if step.t <= t then current = step else break end
  end
  return current
end

-- The radio keyed at time t, or nil.
function S.ptt_at(st, t)
  for _, p in ipairs(st.ptt or {}) do
    if t >= p.from and t < p.to then return p.radio end
  end
  return nil
end

-- Sets the mock cockpit to the station at scenario time t. `profile` is the
-- cockpit layout: the simulated aircraft's (dcs_mock.SIM_PROFILE), or for a
-- station with `own_cockpit` its aircraft's own profile.
function S.apply(st, t, mock, profile, mission_start)
  local lat, lon, alt = S.position_at(st, t)
  mock:set_aircraft(st.model, lat, lon, alt, st.dcs_id)
  mock.model_time = (mission_start or 0) + t
  local selected
  local step = S.step_at(st.radios, t)
  for i = 1, #profile.radios do
    local radio = step and step[i]
    if radio then
      mock:set_radio(profile, i, radio.freq, radio.mod or "AM", radio.status ~= "_")
      if radio.status == "P" then selected = i end
    else
      mock:set_radio(profile, i, 0, "AM", false)
    end
  end
  local keyed = S.ptt_at(st, t)
  if keyed then
    mock:select(profile, keyed)
  elseif selected then
    mock:select(profile, selected)
  else
    mock:select(profile, nil)   -- on no radio
  end
  mock:set_ptt(profile, keyed ~= nil, keyed)
  local volumes = S.step_at(st.volumes, t) or {}
  mock:set_volumes(profile, { volumes[1] or 100, volumes[2] or 100, volumes[3] or 100, volumes[4] or 100 })
end

return S
