import iconUrl from '../assets/app-icon.png';
import { LevelBars } from '../bars/bars.js';
import { heroUrl } from '../shared/hero.js';
import { mountSetup } from './controller.js';
import './setup.css';

mountSetup({ bars: new LevelBars(document.getElementById('preview-bars')), heroUrl, iconUrl });
