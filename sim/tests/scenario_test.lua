-- cvsim's scenarios: checking, the station at a given time, and the cockpit
-- they drive through the export script.
local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local support = dofile(here .. "/support.lua")
local S = support.scenario
local P = support.P

local function station(fields)
  local st = {
    nickname = "Test 1", offset = 0, model = "F-16C_50", dcs_id = 0x42,
    track = { { t = 0, lat = 42, lon = 41, alt = 1000 }, { t = 100, lat = 43, lon = 40, alt = 2000 } },
    radios = { { t = 0, { freq = 251, mod = "AM", status = "R" } } },
  }
  for k, v in pairs(fields or {}) do st[k] = v end
  return st
end

describe("a scenario", function()
  it("places a station along its track, held before the first and after the last point", function()
    local st = station({ track = {
      { t = 10, lat = 42, lon = 41, alt = 1000 },
      { t = 20, lat = 43, lon = 40, alt = 2000 },
      { t = 40, lat = 43, lon = 42, alt = 0 },
    } })
    local cases = {
      { 0, 42, 41, 1000 }, { 10, 42, 41, 1000 }, { 15, 42.5, 40.5, 1500 },
      { 20, 43, 40, 2000 }, { 35, 43, 41.5, 500 }, { 99, 43, 42, 0 },
    }
    for _, c in ipairs(cases) do
      local lat, lon, alt = S.position_at(st, c[1])
      assert.are.same({ c[2], c[3], c[4] }, { lat, lon, alt }, "at " .. c[1])
    end
  end)

  it("takes the radio and volume step in force and the push-to-talk period", function()
    local steps = { { t = 0, "a" }, { t = 10, "b" }, { t = 30, "c" } }
    local cases = { { -5, "a" }, { 0, "a" }, { 9.9, "a" }, { 10, "b" }, { 29, "b" }, { 30, "c" }, { 1e6, "c" } }
    for _, c in ipairs(cases) do assert.are.equal(c[2], S.step_at(steps, c[1])[1], "at " .. c[1]) end
    local st = station({ ptt = { { from = 5, to = 8, radio = 2 }, { from = 20, to = 21, radio = 1 } } })
    local keyed = { { 4.9, nil }, { 5, 2 }, { 7.9, 2 }, { 8, nil }, { 20.5, 1 }, { 21, nil } }
    for _, c in ipairs(keyed) do assert.are.equal(c[2], S.ptt_at(st, c[1]), "at " .. c[1]) end
  end)

  it("is refused with the field that is wrong", function()
    local cases = {
      { station({ nickname = "" }), "needs a nickname" },
      { station({ offset = 60000 }), "offset" },
      { station({ model = false }), "needs a model" },
      { station({ dcs_id = 0 }), "dcs_id" },
      { station({ track = {} }), "needs a track" },
      { station({ track = { { t = 0, lat = 95, lon = 0, alt = 0 } } }), "lat must be" },
      { station({ track = { { t = 5, lat = 0, lon = 0, alt = 0 }, { t = 5, lat = 0, lon = 0, alt = 0 } } }), "times must grow" },
      { station({ radios = { { t = 0, { freq = 251, mod = "USB" } } } }), "mod must be" },
      { station({ radios = { { t = 0, { freq = 251, status = "T" } } } }), "status must be" },
      { station({ radios = { { t = 0, { freq = 251, status = "P" }, { freq = 124, status = "P" } } } }), "more than one radio" },
      { station({ radios = { { t = 0, { freq = 1000 } } } }), "freq must be" },
      { station({ ptt = { { from = 5, to = 5, radio = 1 } } }), "from < to" },
      { station({ ptt = { { from = 5, to = 6, radio = 4 } } }), "radio must be" },
      { station({ own_cockpit = true, ptt = { { from = 5, to = 6, radio = 13 } } }), "radio must be 1 to 12" },
      { station({ own_cockpit = "yes" }), "own_cockpit must be" },
      { station({ volumes = { { t = 0, 101 } } }), "volumes are 0..100" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(S.check, { stations = { c[1] } })
      assert.is_false(ok, c[2])
      assert.matches(c[2], err, 1, true)
    end
    local ok, err = pcall(S.check, { stations = { station(), station() } })
    assert.is_false(ok)
    assert.matches("nickname used twice", err, 1, true)
  end)

  it("drives the export script: radios, selection, push-to-talk and volumes as the frames say", function()
    local st = station({
      radios = {
        { t = 0, { freq = 251, mod = "AM", status = "P" }, { freq = 30, mod = "FM", status = "R" } },
        { t = 30, { freq = 243, mod = "AM", status = "R" }, { freq = 30, mod = "FM", status = "_" } },
      },
      ptt = { { from = 10, to = 12, radio = 2 } },
      volumes = { { t = 0, 80, 60 }, { t = 20, 40, 60 } },
    })
    local m = support.mock_lib.new()
    S.apply(st, 0, m, P, 3600)
    local env, CV = m:load_script(support.script)
    CV.profiles[st.model] = P
    env.LuaExportStart()
    support.run(m, env, 40, 0.05, function(t) S.apply(st, t, m, P, 3600) end)
    local activ = {}
    for _, f in ipairs(support.frames(m, "SET_ACTIV")) do
      if activ[#activ] ~= f.data then activ[#activ + 1] = f.data end
    end
    assert.are.same({ "SET_ACTIV: PR_", "SET_ACTIV: RT_", "SET_ACTIV: PR_", "SET_ACTIV: R__" }, activ)
    assert.are.equal("SET_RADIO: 243.000A 030.000F 000.000A 000.000 0", support.last(m, "SET_RADIO"))
    assert.are.equal("SET_VOLUM: 40 60 100 100", support.last(m, "SET_VOLUM"))
    for _, f in ipairs(support.frames(m, "SET_TIMES")) do   -- the mission's seconds when sent
      local seconds = tonumber(f.data:match("(%d+)$"))
      assert.is_true(math.abs(seconds - (3600 + f.t - 1000)) < 1, f.data)
    end
    local first = support.frames(m, "SET_DCS3D")[1].data
    assert.are.equal("SET_DCS3D: 42.000000 41.000000 3281 100", first)
  end)
end)

describe("the demo scenario", function()
  local scn = S.load(support.sim_dir .. "/scenarios/demo.lua")

  local function km_between(a, b, t)
    local lat1, lon1 = S.position_at(a, t)
    local lat2, lon2 = S.position_at(b, t)
    local r = math.rad
    local h = math.sin(r(lat2 - lat1) / 2) ^ 2 + math.cos(r(lat1)) * math.cos(r(lat2)) * math.sin(r(lon2 - lon1) / 2) ^ 2
    return 2 * 6371 * math.asin(math.sqrt(h))
  end

  -- Radio horizon of two antennas at h1 and h2 metres, in km.
  local function horizon_km(h1, h2) return 4.12 * (math.sqrt(h1) + math.sqrt(h2)) end

  it("has a talker, a wingman in reach and a pilot beyond the horizon on one frequency, and a tower", function()
    local lead, wing = S.find(scn, "Viper 1-1"), S.find(scn, "Viper 1-2")
    local hawk, tower = S.find(scn, "Hawk 2-1"), S.find(scn, "Tower")
    assert.is_truthy(lead and wing and hawk and tower)
    local talk = lead.ptt[1].from
    local freq = function(st) return S.step_at(st.radios, talk)[lead.ptt[1].radio].freq end
    assert.are.equal(freq(lead), freq(wing))
    assert.are.equal(freq(lead), freq(hawk))
    assert.is_true(km_between(lead, wing, talk) < 5)
    local _, _, h1 = S.position_at(lead, talk)
    local _, _, h2 = S.position_at(hawk, talk)
    assert.is_true(km_between(lead, hawk, talk) > 2 * horizon_km(h1, h2))
    assert.is_true(tower.ground)
    assert.are_not.equal(freq(lead), S.step_at(tower.radios, talk)[1].freq)
    local ports = {}
    for _, st in ipairs(scn.stations) do
      assert.is_nil(ports[st.offset], "two stations on one port")
      ports[st.offset] = true
    end
  end)
end)
