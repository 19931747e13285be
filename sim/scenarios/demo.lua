-- The demo radio net: two Vipers on 251.000 AM, one of them talking; a Hawk on
-- the same frequency 4 degrees further south, both low, so far beyond each
-- other's radio horizon; a tower on its own frequency.
--
--   sim/cvsim sim/scenarios/demo.lua --verbose
--
-- Each station's plugin listens on UDP 10602 + its offset (start each cvhost
-- with CIRROVOX_PORT_OFFSET set to the same offset and --nickname its name).

local VIPER_11 = { nickname = "Viper 1-1", offset = 0 }
local VIPER_12 = { nickname = "Viper 1-2", offset = 100 }
local HAWK_21 = { nickname = "Hawk 2-1", offset = 200 }
local TOWER = { nickname = "Tower", offset = 300 }

local FLIGHT_FREQ = 251.000   -- MHz AM, the Vipers' and the Hawk's radio 1
local TOWER_FREQ = 134.000    -- MHz AM
local TALK_AT, TALK_FOR = 20, 8   -- Viper 1-1 keys radio 1 at 20 s for 8 s, and again at 60 s
local DURATION = 120

-- A straight leg flown north at a constant altitude (metres), from `lat` at 0 s.
local function leg(lat, lon, alt, km_per_min)
  local dlat = km_per_min * (DURATION / 60) / 111.2
  return { { t = 0, lat = lat, lon = lon, alt = alt }, { t = DURATION, lat = lat + dlat, lon = lon, alt = alt } }
end

local flight_radios = {
  { t = 0,
    { freq = FLIGHT_FREQ, mod = "AM", status = "P" },
    { freq = TOWER_FREQ, mod = "AM", status = "R" },
    { freq = 30.000, mod = "FM", status = "_" } },
}

return {
  duration = DURATION,
  mission_start = 8 * 3600,   -- model time at the scenario's start (08:00 into the mission)
  stations = {
    { nickname = VIPER_11.nickname, offset = VIPER_11.offset,
      model = "F-16C_50", dcs_id = 0x1001,
      track = leg(42.000, 41.800, 600, 8),
      radios = flight_radios,
      ptt = { { from = TALK_AT, to = TALK_AT + TALK_FOR, radio = 1 },
              { from = 60, to = 60 + TALK_FOR, radio = 1 } },
      volumes = { { t = 0, 90, 70, 50, 100 }, { t = 45, 70, 70, 50, 100 } } },

    -- 1.5 km to the right of the leader, same altitude.
    { nickname = VIPER_12.nickname, offset = VIPER_12.offset,
      model = "F-16C_50", dcs_id = 0x1002,
      track = leg(42.000, 41.818, 600, 8),
      radios = flight_radios,
      volumes = { { t = 0, 90, 70, 50, 100 } } },

    -- 4 degrees (about 445 km) south at 150 m: the radio horizon of two such
    -- stations is near 100 km.
    { nickname = HAWK_21.nickname, offset = HAWK_21.offset,
      model = "FA-18C_hornet", dcs_id = 0x2001,
      track = leg(38.000, 41.800, 150, 6),
      radios = { { t = 0,
        { freq = FLIGHT_FREQ, mod = "AM", status = "P" },
        { freq = 0, status = "_" } } },
      volumes = { { t = 0, 80, 80, 80, 100 } } },

    -- A ground controller at Kutaisi, 45 m above sea level.
    { nickname = TOWER.nickname, offset = TOWER.offset,
      model = "Tower", dcs_id = 0x3001, ground = true,
      track = { { t = 0, lat = 42.176600, lon = 42.482600, alt = 45 } },
      radios = { { t = 0, { freq = TOWER_FREQ, mod = "AM", status = "P" } } },
      volumes = { { t = 0, 100, 100, 100, 100 } } },
  },
}
