-- The aircraft profiles: every aircraft's radios, selector and push-to-talk
-- read from a mock cockpit, and the frames the script makes of them.
local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local support = dofile(here .. "/support.lua")

-- The script loaded with its own profiles, flying `name`. Returns mock, env,
-- CV and the aircraft's profile.
local function flying(name)
  local m = support.mock_lib.new()
  m:set_aircraft(name, 42.5, 41.5, 1000, 0x42)
  local env, CV = m:load_script(support.script, m:environment())
  return m, env, CV, CV.profiles[name]
end

-- Tunes every radio of the profile: 251.000 AM, 124.500 AM, 30.000 FM,
-- 40.000 FM, 5.000 AM; volumes 80, 60, 40, 20.
local TUNING = { { 251, "AM" }, { 124.5, "AM" }, { 30, "FM" }, { 40, "FM" }, { 5, "AM" } }
local function tune(m, profile)
  for i = 1, #profile.radios do m:set_radio(profile, i, TUNING[i][1], TUNING[i][2], true) end
  m:set_volumes(profile, { 80, 60, 40, 20 })
end

local function frames(m, keyword)
  local out = {}
  for _, f in ipairs(support.frames(m, keyword)) do out[#out + 1] = f.data:sub(12) end
  return out
end

-- One pass at start, then `seconds` of passes.
local function start(m, env, seconds)
  env.LuaExportStart()
  if seconds then support.run(m, env, seconds, 0.05) end
end

describe("the aircraft profiles", function()
  it("load whole from the file beside the script, none left out", function()
    local m, _, CV = flying("UH-1H")
    local n = 0
    for _ in pairs(CV.profiles) do n = n + 1 end
    assert.is_true(n > 0)
    for _, line in ipairs(m.logs) do assert.is_nil(line:find("left out", 1, true), line) end
  end)

  -- Each aircraft tuned as TUNING says; `key` presses the push-to-talk of that
  -- radio (selecting it where a selector does), `select` only selects.
  -- Radios past the third and guard receivers go in SET_RADID.
  local cases = {
    -- a selector argument and a push-to-talk argument
    { "UH-1H", key = 2, radio = "251.000F 124.500A 030.000A", radid = { "4 000.000A" }, activ = "RTR_", volum = "80 60 40 60" },
    { "Mi-8MT", key = 3, radio = "251.000A 124.500A 030.000F", radid = { "4 000.000A" }, activ = "RRT_", volum = "80 60 40 80" },
    { "UH-60L", key = 1, radio = "251.000F 124.500A 030.000A", radid = { "4 040.000F" }, activ = "TRRR", volum = "80 60 40 20" },
    { "CH-47Fbl1", key = 4, radio = "251.000A 124.500A 030.000F", radid = { "4 040.000A" }, activ = "RRRT", volum = "80 60 40 20" },
    { "OH58D", key = 2, radio = "251.000F 124.500A 030.000F", radid = { "4 040.000F" }, activ = "RTRR", volum = "80 60 40 20" },
    { "AH-64D_BLK_II", key = 5, radio = "251.000A 124.500A 030.000F",
      radid = { "4 040.000F", "5 005.000A", "6 000.000A" }, activ = "RRRRT_", volum = "80 60 40 20" },
    { "A-10C", key = 2, radio = "251.000A 124.500A 030.000F", radid = { "4 000.000A" }, activ = "RTR_", volum = "80 60 40 80" },
    { "A-10C_2", key = 3, radio = "251.000A 124.500A 030.000F", radid = { "4 000.000A", "5 000.000A" }, activ = "RRT__",
      volum = "80 60 40 80" },
    -- a push-to-talk argument, one radio
    { "P-51D", key = 1, radio = "251.000A 000.000A 000.000A", activ = "T__", volum = "80 100 100 100" },
    { "P-47D-30", key = 1, radio = "251.000A 000.000A 000.000A", activ = "T__", volum = "80 100 100 100" },
    { "Bf-109K-4", key = 1, radio = "251.000A 000.000A 000.000A", activ = "T__", volum = "80 100 100 100" },
    { "F-86F Sabre", key = 1, radio = "251.000A 000.000A 000.000A", activ = "T__", volum = "80 80 100 100" },
    { "MiG-15bis", key = 1, radio = "251.000A 000.000A 000.000A", activ = "T__", volum = "80 100 100 100" },
    { "MiG-21Bis", key = 1, radio = "251.000A 000.000A 000.000A", activ = "T__", volum = "80 100 100 100" },
    { "F-5E-3", key = 1, radio = "251.000A 000.000A 000.000A", activ = "T__", volum = "80 80 100 100" },
    { "L-39C", key = 1, radio = "251.000A 000.000A 000.000A", activ = "T__", volum = "80 100 100 100" },
    { "Yak-52", key = 1, radio = "251.000A 000.000A 000.000A", activ = "T__", volum = "80 100 100 100" },
    -- the set's own push-to-talk method
    { "F-14B", key = 2, radio = "251.000A 124.500A 000.000A", radid = { "4 000.000A" }, activ = "RT__", volum = "80 60 80 60" },
    { "F-4E-45MC", key = 1, radio = "251.000A 000.000A 000.000A", activ = "T__", volum = "80 80 100 100" },
    { "M-2000C", key = 2, radio = "251.000A 124.500A 000.000A", activ = "RT_", volum = "80 60 80 100" },
    { "MB-339A", key = 1, radio = "251.000A 124.500A 000.000A", radid = { "4 000.000A" }, activ = "TR__", volum = "80 60 80 60" },
    -- a selector the export reads, no push-to-talk: the selected radio is ready to talk
    { "Ka-50", select = 2, radio = "251.000A 124.500F 000.000A", activ = "RP_", volum = "100 60 100 100" },
    { "SA342M", select = 1, radio = "251.000A 000.000A 000.000A", activ = "P__", volum = "80 100 100 100" },
    { "C-101EB", select = 2, radio = "251.000A 124.500A 000.000A", activ = "RP_", volum = "100 60 60 100" },
    { "C-101CC", select = 1, radio = "251.000A 124.500A 000.000A", activ = "PR_" },
    -- neither: every powered radio receives
    { "F-16C_50", radio = "251.000A 124.500A 000.000A", activ = "RR_", volum = "80 60 80 100" },
    { "FA-18C_hornet", radio = "251.000A 124.500A 000.000A", activ = "RR_", volum = "80 60 100 100" },
    { "AV8BNA", radio = "251.000A 124.500A 000.000A", activ = "RR_", volum = "80 60 100 100" },
    { "F-15ESE", radio = "251.000A 124.500A 000.000A", activ = "RR_", volum = "80 60 100 100" },
    { "JF-17", radio = "251.000A 124.500A 000.000A", activ = "RR_", volum = "80 60 100 100" },
    { "AJS37", radio = "251.000A 124.500A 000.000A", activ = "RR_", volum = "60 60 100 100" },   -- one knob for both
    { "Mirage-F1CE", radio = "251.000A 121.500A 000.000A", activ = "RR_", volum = "80 80 100 100" },
    { "MiG-29 Fulcrum", radio = "251.000A 000.000A 000.000A", activ = "R__", volum = "80 80 100 100" },
    { "Hercules", radio = "251.000A 000.000A 000.000A", activ = "R__", volum = "80 100 100 100" },
    { "Mi-24P", radio = "251.000A 124.500A 030.000F", radid = { "4 040.000A", "5 000.000A" }, activ = "RRRR_",
      volum = "80 60 40 20" },
    { "Christen Eagle II", radio = "251.000A 000.000A 000.000A", activ = "R__", volum = "80 100 100 100" },
    { "SpitfireLFMkIX", radio = "251.000A 000.000A 000.000A", activ = "R__" },
    { "FW-190D9", radio = "251.000A 000.000A 000.000A", activ = "R__", volum = "80 100 100 100" },
    { "F4U-1D", radio = "251.000A 000.000A 000.000A", activ = "R__", volum = "80 100 100 100" },
    { "MosquitoFBMkVI", radio = "251.000A 124.500A 000.000A", activ = "RR_", volum = "80 60 100 100" },
    { "MiG-19P", radio = "251.000A 000.000A 000.000A", activ = "R__", volum = "80 100 100 100" },
  }

  it("send each aircraft's radios, activity and volumes, the keyed radio T", function()
    local seen = {}
    for _, c in ipairs(cases) do
      local name = c[1]
      local m, env, _, profile = flying(name)
      assert.is_truthy(profile, name)
      seen[name] = true
      tune(m, profile)
      if c.select then m:select(profile, c.select) end
      if c.key then m:set_ptt(profile, true, c.key) end
      start(m, env)
      assert.are.same({ c.radio .. " 000.000 0" }, frames(m, "SET_RADIO"), name)
      assert.are.same(c.radid or {}, frames(m, "SET_RADID"), name)
      assert.are.same({ c.activ }, frames(m, "SET_ACTIV"), name)
      assert.are.same(c.volum and { c.volum } or {}, frames(m, "SET_VOLUM"), name)
    end
    -- Every profile of the file is one of the cases (or has no radios to read).
    local _, _, CV = flying("UH-1H")
    local covered = {}
    for name in pairs(seen) do covered[CV.profiles[name]] = true end
    for name, profile in pairs(CV.profiles) do
      assert.is_true(covered[profile] or profile.no_radios == true, name .. " has no case")
    end
  end)

  it("send position and model only for the simplified flight models", function()
    for _, name in ipairs({ "F-15C", "Su-27", "A-10A", "MiG-29S", "Su-25T" }) do
      local m, env = flying(name)
      start(m, env, 2)
      assert.are.equal("SET_MODEL: " .. name, support.last(m, "SET_MODEL"))
      assert.is_truthy(support.last(m, "SET_DCS3D"))
      for _, kw in ipairs({ "SET_RADIO", "SET_RADID", "SET_ACTIV", "SET_VOLUM" }) do
        assert.are.equal(0, #support.frames(m, kw), name .. " " .. kw)
      end
    end
  end)

  it("key a radio only while its push-to-talk holds, whatever the selector says", function()
    -- name, what to do to the cockpit after tuning, the activity
    local cases = {
      { "UH-1H", function(m, p) m:select(p, 2) end, "RPR_" },
      { "UH-1H", function(m, p) m:select(p, 2); m:set_ptt(p, false) end, "RPR_" },
      -- between two positions of the transmitter selector: nothing selected, nothing keyed
      { "UH-1H", function(m, p) m:set_ptt(p, true, 2); m.args[30] = 0.25 end, "RRR_" },
      -- the trigger's first detent is the intercom
      { "UH-1H", function(m, p) m:set_ptt(p, true, 2); m.args[194] = 0.5 end, "RPR_" },
      -- the selector on the intercom: the trigger keys no radio
      { "UH-1H", function(m, p) m:set_ptt(p, true, 2); m.args[30] = 0.1 end, "RRR_" },
      -- the Mi-8's radio/intercom switch on intercom
      { "Mi-8MT", function(m, p) m:set_ptt(p, true, 1); m.args[553] = 1 end, "PRR_" },
      -- the A-10C's mic switch down keys the UHF wherever the intercom selector is
      { "A-10C", function(m, p) m:select(p, 3); m:set_ptt(p, true, 1) end, "TRP_" },
      { "A-10C", function(m, p) m:set_ptt(p, true, 3) end, "RRT_" },
      -- a keyed radio that is off is not keyed
      { "P-51D", function(m, p) m:set_ptt(p, true, 1); m:set_radio(p, 1, 251, "AM", false) end, "___" },
      { "F-14B", function(m, p) m:set_ptt(p, false) end, "RR__" },
    }
    for i, c in ipairs(cases) do
      local m, env, _, profile = flying(c[1])
      tune(m, profile)
      c[2](m, profile)
      start(m, env)
      assert.are.equal("SET_ACTIV: " .. c[3], support.last(m, "SET_ACTIV"), c[1] .. " case " .. i)
    end
  end)

  it("release the keyed radio within a pass, and key it again", function()
    local m, env, _, p = flying("UH-1H")
    tune(m, p)
    m:set_ptt(p, true, 2)
    start(m, env)
    support.run(m, env, 3, 0.05, function(t)
      if t >= 1 and t < 2 then m:set_ptt(p, false) elseif t >= 2 then m:set_ptt(p, true, 2) end
    end)
    local activ = support.frames(m, "SET_ACTIV")
    assert.are.same({ "SET_ACTIV: RTR_", "SET_ACTIV: RPR_", "SET_ACTIV: RTR_" }, { activ[1].data, activ[2].data, activ[3].data })
    assert.is_true(activ[2].t - 1000 - 1 <= 0.1 + 1e-9)
  end)

  it("add a guard receiver that is on as a receiving radio on its frequency", function()
    -- name, radio whose guard is on, the frames' radios (SET_RADIO, then SET_RADID)
    local cases = {
      { "F-5E-3", 1, "251.000A 243.000A 000.000A", {}, "RR_" },
      { "F-86F Sabre", 1, "251.000A 243.000A 000.000A", {}, "RR_" },
      { "A-10C", 1, "251.000A 124.500A 030.000F", { "4 243.000A" }, "RRRR" },
      { "Mi-8MT", 1, "251.000A 124.500A 030.000F", { "4 121.500A" }, "PRRR" },
      { "F-14B", 2, "251.000A 124.500A 000.000A", { "4 243.000A" }, "RR_R" },   -- its frequency from the set
      { "M-2000C", 1, "251.000A 124.500A 243.000A", {}, "RRR" },
      { "MB-339A", 2, "251.000A 124.500A 000.000A", { "4 243.000A" }, "RR_R" },
      { "AH-64D_BLK_II", 2, "251.000A 124.500A 030.000F", { "4 040.000F", "5 005.000A", "6 243.000A" }, "RRRRRR" },
      { "UH-1H", 2, "030.000F 124.500A 251.000A", { "4 243.000A" }, "RRRR" },
    }
    for _, c in ipairs(cases) do
      local m, env, _, p = flying(c[1])
      tune(m, p)
      if c[1] == "UH-1H" then
        m:set_radio(p, 1, 30, "FM", true); m:set_radio(p, 3, 251, "AM", true)
      end
      m:set_guard(p, c[2], true)
      start(m, env)
      assert.are.equal("SET_RADIO: " .. c[3] .. " 000.000 0", support.last(m, "SET_RADIO"), c[1])
      assert.are.same(c[4], frames(m, "SET_RADID"), c[1])
      assert.are.equal("SET_ACTIV: " .. c[5], support.last(m, "SET_ACTIV"), c[1])
    end
    -- The ARC-210's guard follows its band: 121.500 while tuned in VHF AM.
    local m, env, _, p = flying("A-10C_2")
    tune(m, p)
    m:set_guard(p, 2, true)
    start(m, env)
    assert.are.same({ "4 000.000A", "5 121.500A" }, frames(m, "SET_RADID"))
  end)

  it("send the activity of an aircraft whose push-to-talk is unreadable only when it changes", function()
    -- The plugin's own keys key its radios: a repeated SET_ACTIV would undo them.
    local cases = {
      { "F-16C_50", {} },
      -- a module version whose sets have no push-to-talk method
      { "M-2000C", { 19, 20 } },
    }
    for _, c in ipairs(cases) do
      local m, env, _, p = flying(c[1])
      tune(m, p)
      for _, dev in ipairs(c[2]) do m.devices[dev].ptt = nil end
      start(m, env, 20)
      assert.are.same({ "RR_" }, frames(m, "SET_ACTIV"), c[1])
      assert.is_true(#support.frames(m, "SET_RADIO") >= 4, c[1] .. ": the radios are still refreshed")
      m:set_radio(p, 2, 124.5, "AM", false)
      support.run(m, env, 1, 0.05)
      assert.are.same({ "RR_", "R__" }, frames(m, "SET_ACTIV"), c[1])
    end
  end)

  it("switch the radios off once when the own aircraft goes, and send the next one's at once", function()
    local gone = {
      { "spectator", function(m) m.self = nil end },
      { "dead aircraft", function(m) m.panel_gone = true end },
      { "an aircraft without radios", function(m) m:set_aircraft("Su-27", 42.5, 41.5, 1000, 0x43) end },
    }
    for _, g in ipairs(gone) do
      local m, env, _, p = flying("AH-64D_BLK_II")
      tune(m, p)
      start(m, env, 1)
      g[2](m)
      support.run(m, env, 12, 0.05)
      assert.are.same({ "251.000A 124.500A 030.000F 000.000 0", "000.000A 000.000A 000.000A 000.000 0" },
        frames(m, "SET_RADIO"), g[1])
      assert.are.same({ "RRRRR_", "______" }, frames(m, "SET_ACTIV"), g[1])
      assert.are.same({ "4 040.000F", "5 005.000A", "6 000.000A", "4 000.000A", "5 000.000A" }, frames(m, "SET_RADID"), g[1])
      m.panel_gone = false
      m:set_aircraft("P-51D", 42.5, 41.5, 1000, 0x44)
      m:set_radio(support.mock_lib.SIM_PROFILE, 1, 0, "AM", false)
      local p51 = select(4, flying("P-51D"))
      m:set_radio(p51, 1, 124, "AM", true)
      support.run(m, env, 0.1, 0.05)
      assert.are.equal("SET_RADIO: 124.000A 000.000A 000.000A 000.000 0", support.last(m, "SET_RADIO"), g[1])
      assert.are.equal("SET_ACTIV: R__", support.last(m, "SET_ACTIV"), g[1])
    end
  end)

  it("take a device that throws for a radio that is off, log it once, and go on", function()
    local m, env, CV, p = flying("F-14B")
    tune(m, p)
    m.devices[4].fail = "ARC-182 broken"
    start(m, env, 30)
    assert.are.equal("SET_RADIO: 251.000A 000.000A 000.000A 000.000 0", support.last(m, "SET_RADIO"))
    assert.are.equal("SET_ACTIV: R___", support.last(m, "SET_ACTIV"))
    local lines = {}
    for i, line in ipairs(m.logs) do
      if line:find("F-14B", 1, true) then lines[#lines + 1] = { line, m.log_levels[i] } end
    end
    assert.are.equal(1, #lines)
    assert.matches("ARC%-182 broken", lines[1][1])
    assert.are.equal(2, lines[1][2], "written as an error")
    assert.are.equal(0, CV.stats.errors)
    local _, max, n = support.gaps(m, "SET_DCS3D")
    assert.is_true(n >= 29 and max <= 1.1 + 1e-6, "positions go on every second")
  end)

  it("key a long type name's profile on the whole name and send the name cut the same way each time", function()
    local cases = {
      { "F-14A-135-GR-Early", "F-14A-135-GR-Ea" },
      { "Christen Eagle II", "Christen Eagle" },
      { "SpitfireLFMkIXCW", "SpitfireLFMkIXC" },
    }
    for _, c in ipairs(cases) do
      local m, env, _, p = flying(c[1])
      tune(m, p)
      start(m, env, 25)
      local models = frames(m, "SET_MODEL")
      assert.is_true(#models >= 3, c[1])
      for _, model in ipairs(models) do assert.are.equal(c[2], model, c[1]) end
      assert.are.equal("SET_RADIO: 251.000A", support.last(m, "SET_RADIO"):sub(1, 19), c[1] .. ": its radios are read")
    end
  end)

  it("keep within the plugin's rate limits over thousands of passes, positions every second", function()
    -- A busy cockpit at a wobbling frame rate: the push-to-talk pressed now
    -- and then, a volume knob turning every frame, a radio switched on and off.
    for _, name in ipairs({ "UH-1H", "F-16C_50", "AH-64D_BLK_II" }) do
      local m, env, _, p = flying(name)
      tune(m, p)
      env.LuaExportStart()
      local passes, i, switched = 0, 0, 0
      local was_on = true
      while m.now < 1000 + 300 do
        i = i + 1
        m.now = m.now + 0.008 + (i * 7919 % 43) / 1000
        local t = m.now - 1000
        m:set_ptt(p, t % 13 < 3, 1)
        m:set_volumes(p, { (i * 13) % 101, 60, 40, 20 })
        local on = t % 41 >= 5
        if on ~= was_on then switched, was_on = switched + 1, on end
        m:set_radio(p, 2, 124.5, "AM", on)
        env.LuaExportAfterNextFrame()
        passes = passes + 1
      end
      assert.is_true(passes > 1000, name)
      -- keyword, the plugin's minimum gap, the longest gap allowed (a look every 0.1 s, up to a frame late)
      for _, c in ipairs({ { "SET_DCS3D", 0.8, 1.15 }, { "SET_TIMES", 2, 5.15 }, { "SET_VOLUM", 0.2, math.huge } }) do
        local min, max, n = support.gaps(m, c[1])
        assert.is_true(n > 1 and min >= c[2] and max <= c[3],
          string.format("%s %s: %d frames, gaps %.3f..%.3f s", name, c[1], n, min, max))
      end
      if name == "F-16C_50" then
        -- No readable push-to-talk: the activity only when a radio is switched.
        assert.are.equal(1 + switched, #support.frames(m, "SET_ACTIV"))
      end
    end
  end)

  it("leave out a profile that does not fit, with one line naming it", function()
    local dir = os.tmpname()
    os.remove(dir)
    local f = assert(io.open(dir, "w"))
    f:write([[return {
      ["Good"] = { radios = { { device = 1 } } },
      ["No device"] = { radios = { { name = "x" } } },
      ["Keys nothing"] = { radios = { { device = 1 } }, ptt = { { arg = 1, min = 0.5, radio = 2 } } },
      ["Reaches out"] = os and { radios = { { device = 1 } } } or { radios = { { device = 2 } } },
    }]])
    f:close()
    local m, _, CV = flying("UH-1H")
    local before = #m.logs
    local profiles = CV.load_profiles(dir)
    os.remove(dir)
    assert.is_truthy(profiles["Good"])
    assert.is_nil(profiles["No device"])
    assert.is_nil(profiles["Keys nothing"])
    assert.are.equal(2, profiles["Reaches out"].radios[1].device, "the file sees no globals")
    assert.are.equal(before + 2, #m.logs)
    assert.is_same({}, CV.load_profiles("/nonexistent/profiles.lua"))
  end)
end)
