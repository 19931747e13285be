-- The export script against a mock of the simulator and of the socket.
local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local support = dofile(here .. "/support.lua")
local P = support.P

describe("the export script", function()
  describe("frames of the sample aircraft", function()
    it("sends each cockpit frame in its exact form at start", function()
      local m, env = support.sample()
      env.LuaExportStart()
      local sent = {}
      for _, s in ipairs(m.sent) do sent[#sent + 1] = s.data end
      assert.are.same({
        "SET_DCSID: 1A2B3C",
        "SET_MODEL: F-16C_50",
        "SET_RADIO: 251.000A 124.500A 030.000F 000.000 0",
        "SET_ACTIV: RP_",
        "SET_VOLUM: 90 70 50 100",
        "SET_DCS3D: 42.123456 41.654321 10000 100",
        "SET_TIMES: 12345",
      }, sent)
      for _, s in ipairs(m.sent) do
        assert.are.equal("127.0.0.1", s.host)
        assert.are.equal(10602, s.port)
      end
    end)

    it("sends to 10602 plus the port offset given before loading", function()
      local m, env = support.sample({ CIRROVOX_PORT_OFFSET = 300 })
      env.LuaExportStart()
      assert.is_true(#m.sent > 0)
      for _, s in ipairs(m.sent) do assert.are.equal(10902, s.port) end
    end)

    it("marks the keyed radio T while the push-to-talk is pressed, at once", function()
      local m, env = support.sample()
      env.LuaExportStart()
      support.run(m, env, 3, 0.05, function(t)
        if t >= 1.0 and t < 2.0 then m:select(P, 1); m:set_ptt(P, true)
        elseif t >= 2.0 then m:select(P, 2); m:set_ptt(P, false) end
      end)
      local activ = support.frames(m, "SET_ACTIV")
      assert.are.same({ "SET_ACTIV: RP_", "SET_ACTIV: TR_", "SET_ACTIV: RP_" },
        { activ[1].data, activ[2].data, activ[3].data })
      -- Within one look (0.1 s) of the press and of the release.
      assert.is_true(activ[2].t - 1000 - 1.0 <= 0.1 + 1e-9)
      assert.is_true(activ[3].t - 1000 - 2.0 <= 0.1 + 1e-9)
    end)

    it("formats frequencies as DDD.DDD with the modulation letter, off radios as 000.000", function()
      local cases = {
        { mhz = 251.000, mod = "AM", on = true, text = "251.000A", letter = "R" },
        { mhz = 30.000, mod = "FM", on = true, text = "030.000F", letter = "R" },
        { mhz = 118.0083, mod = "AM", on = true, text = "118.008A", letter = "R" },
        { mhz = 124.0125, mod = "AM", on = true, text = "124.013A", letter = "R" },
        { mhz = 0, mod = "AM", on = true, text = "000.000A", letter = "_" },
        { mhz = 1200, mod = "AM", on = true, text = "000.000A", letter = "_" },
        { mhz = 251.000, mod = "AM", on = false, text = "251.000A", letter = "_" },
      }
      for _, c in ipairs(cases) do
        local m, env = support.sample()
        m:set_radio(P, 1, c.mhz, c.mod, c.on)
        m:select(P, 3)   -- radio 3 is off: nothing selected shows
        env.LuaExportStart()
        assert.are.equal("SET_RADIO: " .. c.text .. " 124.500A 030.000F 000.000 0", support.last(m, "SET_RADIO"))
        assert.are.equal("SET_ACTIV: " .. c.letter .. "R_", support.last(m, "SET_ACTIV"))
      end
    end)

    it("converts the altitude from metres to whole feet, within what the plugin takes", function()
      local cases = {
        { 0, 0 }, { 0.3048, 1 }, { 1000, 3281 }, { 3048, 10000 }, { -30, -98 },
        { 18288, 60000 }, { 20000, 60000 }, { -5000, -9999 },
      }
      for _, c in ipairs(cases) do
        local m, env = support.sample()
        m:set_aircraft(support.MODEL, 41.5, 41.5, c[1], 7)
        env.LuaExportStart()
        assert.are.equal(string.format("SET_DCS3D: 41.500000 41.500000 %d 100", c[2]), support.last(m, "SET_DCS3D"))
      end
    end)

    it("keeps latitude and longitude to six decimals and inside the plugin's range", function()
      local cases = {
        { -33.8688197, 151.2093, "-33.868820 151.209300" },
        { 0.5, -0.25, "0.500000 -0.250000" },
        { 89.9999999, 180, "90.000000 179.999999" },
        { -90, -180, "-90.000000 -179.999999" },
      }
      for _, c in ipairs(cases) do
        local m, env, CV = support.sample()
        m:set_aircraft(support.MODEL, c[1], c[2], 0, 7)
        env.LuaExportStart()
        local frame = support.last(m, "SET_DCS3D")
        assert.are.equal("SET_DCS3D: " .. c[3] .. " 0 100", frame)
        assert.is_true(CV.check_frame(frame))
      end
    end)
  end)

  describe("what the aircraft does not report", function()
    it("leaves the radios to the radio panel for an aircraft without a profile or without readable radios", function()
      for _, name in ipairs({ "Su-27", "Some Mod-1" }) do
        local m, env = support.sample()
        m:set_aircraft(name, 44.0, 40.0, 500, 0xBEEF)
        env.LuaExportStart()
        support.run(m, env, 12, 0.1)
        for _, kw in ipairs({ "SET_RADIO", "SET_RADID", "SET_ACTIV", "SET_VOLUM" }) do
          assert.are.equal(0, #support.frames(m, kw), name .. " " .. kw)
        end
        assert.are.equal("SET_MODEL: " .. name, support.last(m, "SET_MODEL"))
        assert.are.equal("SET_DCSID: BEEF", support.last(m, "SET_DCSID"))
        assert.is_true(#support.frames(m, "SET_DCS3D") >= 10)
      end
    end)

    it("reads the radio devices of a built-in profile", function()
      local m, env = support.sample()
      m:set_aircraft("A-10C_2", 42.0, 42.0, 100, 0x77)
      m.devices[54] = { hz = 251e6, on = true, modulation = 0 }
      m.devices[55] = { hz = 124.5e6, on = true, modulation = 0 }
      m.devices[56] = { hz = 30e6, on = true, modulation = 0 }   -- the FM radio reports AM
      env.LuaExportStart()
      assert.are.equal("SET_RADIO: 251.000A 124.500A 030.000F 000.000 0", support.last(m, "SET_RADIO"))
      -- Radios 4 and 5 are the guard receivers of the UHF and the ARC-210, both off.
      local radid = {}
      for _, f in ipairs(support.frames(m, "SET_RADID")) do radid[#radid + 1] = f.data end
      assert.are.same({ "SET_RADID: 4 000.000A", "SET_RADID: 5 000.000A" }, radid)
      assert.are.equal("SET_ACTIV: RRR__", support.last(m, "SET_ACTIV"))
    end)

    it("sends no position or model while the simulator gives no own aircraft, and resumes after", function()
      local m, env = support.sample()
      m.self = nil
      env.LuaExportStart()
      support.run(m, env, 3, 0.1)
      assert.are.equal(0, #support.frames(m, "SET_DCS3D"))
      assert.are.equal(0, #support.frames(m, "SET_MODEL"))
      assert.are.equal("SET_DCSID: 1A2B3C", support.last(m, "SET_DCSID"))
      m:set_aircraft(support.MODEL, 42.0, 42.0, 0, 0x1A2B3C)
      support.run(m, env, 0.2, 0.1)
      assert.are.equal("SET_DCS3D: 42.000000 42.000000 0 100", support.last(m, "SET_DCS3D"))
      assert.are.equal("SET_MODEL: F-16C_50", support.last(m, "SET_MODEL"))
    end)
  end)

  describe("rates", function()
    -- Ten minutes of an aircraft that never holds still: it climbs, the
    -- volume knob turns every frame, the push-to-talk is pressed now and
    -- then, and the frame rate wobbles between 8 and 50 ms.
    local function busy_run()
      local m, env = support.sample()
      env.LuaExportStart()
      local clock = m.now
      local i = 0
      while clock < 1000 + 600 do
        i = i + 1
        clock = clock + 0.008 + (i * 7919 % 43) / 1000
        m.now = clock
        local t = clock - 1000
        m:set_aircraft(support.MODEL, 42 + t / 1000, 41, 1000 + t, 0x1A2B3C)
        m:set_volumes(P, { (i * 13) % 101, 70, 50, 100 })
        m:set_ptt(P, t % 37 < 4)
        m.model_time = 12345.6 + t
        env.LuaExportAfterNextFrame()
      end
      return m
    end

    it("keeps every keyword inside the plugin's limits and still refreshes it", function()
      local m = busy_run()
      -- A look at the cockpit every 0.1 s, each up to one frame (50 ms) late.
      local late = 0.1 + 0.05
      -- keyword, the plugin's minimum gap, the longest gap the script allows
      local cases = {
        { "SET_DCS3D", 0.8, 1 + late },
        { "SET_TIMES", 2.0, 5 + late },
        { "SET_VOLUM", 0.2, 0.5 + late },
        { "SET_RADIO", 0, 5 + late },
        { "SET_ACTIV", 0, 5 + late },
        { "SET_DCSID", 0, 10 + late },
        { "SET_MODEL", 0, 10 + late },
      }
      for _, c in ipairs(cases) do
        local min, max, n = support.gaps(m, c[1])
        assert.is_true(n > 1, c[1] .. " sent at most once")
        assert.is_true(min >= c[2], string.format("%s: two frames %.3f s apart", c[1], min))
        assert.is_true(max <= c[3], string.format("%s: %.3f s without one", c[1], max))
      end
    end)

    it("sends the volumes only when they change, and the last change even after a burst", function()
      local m, env = support.sample()
      env.LuaExportStart()
      support.run(m, env, 3, 0.02)
      assert.are.equal(1, #support.frames(m, "SET_VOLUM"))
      support.run(m, env, 1, 0.02, function(t) m:set_volumes(P, { 50 + math.floor(t * 40), 70, 50, 100 }) end)
      support.run(m, env, 1, 0.02)
      assert.are.equal("SET_VOLUM: 90 70 50 100", support.last(m, "SET_VOLUM"))
      local min = support.gaps(m, "SET_VOLUM")
      assert.is_true(min >= 0.5 - 1e-9)
    end)

    it("sends a changed radio at once, however recent the last radio frame", function()
      local m, env = support.sample()
      env.LuaExportStart()
      support.run(m, env, 0.3, 0.05, function(t)
        if t >= 0.2 then m:set_radio(P, 1, 243.000, "AM", true) end
      end)
      local radio = support.frames(m, "SET_RADIO")
      assert.are.equal(2, #radio)
      assert.are.equal("SET_RADIO: 243.000A 124.500A 030.000F 000.000 0", radio[2].data)
      assert.is_true(radio[2].t - radio[1].t <= 0.3 + 1e-9)
    end)

    it("counts time on the wall clock, not in the simulation: a paused mission still reports its place", function()
      local m, env = support.sample()
      env.LuaExportStart()
      support.run(m, env, 10, 0.1)   -- the model time stands still all along
      local _, max, n = support.gaps(m, "SET_DCS3D")
      assert.is_true(n >= 10 and max <= 1.1)
    end)
  end)

  describe("chaining", function()
    local NAMES = { "LuaExportStart", "LuaExportBeforeNextFrame", "LuaExportAfterNextFrame",
                    "LuaExportActivityNextEvent", "LuaExportStop" }

    -- An environment whose export callbacks were defined before the script.
    local function with_previous()
      local m = support.mock_lib.new()
      m:set_aircraft(support.MODEL, 42, 41, 100, 9)
      local calls = {}
      local env = m:environment()
      for _, name in ipairs(NAMES) do
        calls[name] = {}
        env[name] = function(...)
          table.insert(calls[name], { ... })
          return name == "LuaExportActivityNextEvent" and (select(1, ...) + 0.5) or nil
        end
      end
      return m, env, calls
    end

    it("still calls every callback defined before it, with its arguments and result", function()
      local m, env, calls = with_previous()
      m:load_script(support.script, env)
      env.LuaExportStart()
      env.LuaExportBeforeNextFrame()
      m.now = m.now + 1
      env.LuaExportAfterNextFrame()
      assert.are.equal(12.5, env.LuaExportActivityNextEvent(12))
      env.LuaExportStop()
      for _, name in ipairs(NAMES) do assert.are.equal(1, #calls[name], name) end
      assert.are.same({ 12 }, calls.LuaExportActivityNextEvent[1])
      assert.is_true(#m.sent > 0)
      assert.is_true(m.sockets[1].closed)
    end)

    it("keeps the previous callbacks running when its own work fails", function()
      local m, env, calls = with_previous()
      local _, CV = m:load_script(support.script, env)
      env.LuaExportStart()
      CV.dcs.clock = function() error("clock broken") end
      assert.has_no.errors(function() env.LuaExportAfterNextFrame() end)
      assert.are.equal(1, #calls.LuaExportAfterNextFrame)
      assert.are.equal(1, CV.stats.errors)
      assert.matches("clock broken", CV.stats.last_error)
    end)

    it("sends nothing twice and calls the previous callbacks once when loaded twice", function()
      local m, env, calls = with_previous()
      m:load_script(support.script, env)
      local _, second = m:load_script(support.script, env)
      second.profiles[support.MODEL] = P
      env.LuaExportStart()
      support.run(m, env, 20, 0.05)
      for _, kw in ipairs({ "SET_DCS3D", "SET_DCSID", "SET_TIMES" }) do
        local min, _, n = support.gaps(m, kw)
        assert.is_true(n > 1 and min >= 0.8, kw)
      end
      assert.are.equal(1, #calls.LuaExportStart)
      assert.are.equal(400, #calls.LuaExportAfterNextFrame)
      assert.are.equal(1, #m.sockets)
    end)
  end)

  describe("model names", function()
    it("sends the name with only the characters the plugin takes, cut to 15", function()
      local cases = {
        { "FA-18C_hornet", "FA-18C_hornet" },
        { "F-14B (Tomcat)", "F-14B _Tomcat_" },
        { "A;B|C", "A_B_C" },
        { "Mirage 2000C-5 Extended", "Mirage 2000C-5" },
        { "SpitfireLFMkIX-CW", "SpitfireLFMkIX-" },
        { "\208\161\209\131-27 \195\169t\195\169", "__-27 _t_" },   -- Су-27 été
        { "Ka-50\t3", "Ka-50_3" },
      }
      for _, c in ipairs(cases) do
        local m, env, CV = support.sample()
        m:set_aircraft(c[1], 42, 41, 100, 9)
        env.LuaExportStart()
        local frame = support.last(m, "SET_MODEL")
        assert.are.equal("SET_MODEL: " .. c[2], frame)
        assert.is_true(CV.check_frame(frame))
      end
    end)

    it("sends no model frame for a name with nothing left", function()
      for _, name in ipairs({ "", "   ", "\226\156\136", 42 }) do
        local m, env, CV = support.sample()
        m:set_aircraft(name, 42, 41, 100, 9)
        env.LuaExportStart()
        assert.are.equal(0, #support.frames(m, "SET_MODEL"))
        assert.are.equal(0, CV.stats.refused)
      end
    end)
  end)

  describe("the frame check", function()
    it("takes a frame only with a known keyword, its length and its characters", function()
      local cases = {
        { "SET_DCS3D: 42.000000 41.000000 1000 100", true },
        { "SET_DCS3D: -89.123456 -179.999999 -9999 100", true },    -- 32, the longest
        { "SET_DCS3D: -89.123456 -179.999999 -99999 100", false },  -- 33
        { "SET_DCS3D: 42.0 41.0 1e3 100", false },
        { "SET_DCSID: 00A1B2C3", true },
        { "SET_DCSID: 00a1b2c3", false },
        { "SET_DCSID: 100A1B2C3", false },
        { "SET_MODEL: F-14B (Tomcat)", false },
        { "SET_MODEL: 123456789012345", true },
        { "SET_MODEL: 1234567890123456", false },
        { "SET_RADIO: 251.000A 124.500A 030.000F 000.000 0", true },
        { "SET_RADIO: 251.000M 124.500A 030.000F 000.000 0", false },
        { "SET_ACTIV: TRP_", true },
        { "SET_ACTIV: TRQ", false },
        { "SET_VOLUM: 100 100 100 100", true },
        { "SET_VOLUM: 100 100 100 1000", false },
        { "SET_TIMES: 99999", true },
        { "SET_TIMES: 100000", false },
        { "SET_LLALT: 42.000000 41.000000 1000 500", false },       -- not one of the script's
        { "SET_DCS3D:42.000000 41.000000 1000 100", false },
        { "SET_TIMES:", false },
      }
      local _, _, CV = support.sample()
      for _, c in ipairs(cases) do
        assert.are.equal(c[2], (CV.check_frame(c[1])), c[1])
      end
    end)

    it("does not send a refused frame, and counts and keeps it", function()
      local m, env, CV = support.sample()
      env.LuaExportStart()
      local before = #m.sent
      assert.is_false(CV.send("SET_MODEL: F-14B (Tomcat)"))
      assert.are.equal(before, #m.sent)
      assert.are.equal(1, CV.stats.refused)
      assert.are.equal("SET_MODEL: F-14B (Tomcat)", CV.stats.last_refused)
      assert.are.equal(before, CV.stats.sent)
    end)
  end)
end)
