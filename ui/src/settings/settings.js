import { heroUrl } from '../shared/hero.js';
import { mountSettings } from './controller.js';
import './settings.css';

document.getElementById('brand-mark').src = heroUrl;
mountSettings();
